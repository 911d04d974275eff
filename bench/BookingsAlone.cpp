// The limit of the bookings rush (run-bookings.sh): one data module, alone on
// the database file, books the rush's bulk of three items again and again for
// the given time and prints its commits per second. Each booking is the same
// transaction a request makes (ReservationsPost), on one SQLite connection
// with the product's settings: the history of changes recorded too, so each
// commit writes both files, as the server's do.
//
// Usage: BookingsAlone DB-PATH TABLE-ID ITEM-IDS USER-ID SECONDS

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "store/DataBase.h"

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: %s DB-PATH TABLE-ID ITEM-IDS USER-ID SECONDS\n", argv[0]);
    return 2;
  }
  kavreno::TStoreOptions options;
  options.path = argv[1];
  options.recordHistory = true;
  const int table = std::atoi(argv[2]);
  const std::string body = std::string("{\"reservations\":[{\"item_ids\":[") + argv[3] +
                           "],\"user_id\":" + argv[4] +
                           ",\"start_datetime\":\"2026-06-01T10:00:00+09:00\","
                           "\"end_datetime\":\"2026-06-01T11:30:00+09:00\","
                           "\"reservation_desc\":\"定例会議 (週次)\"}]}";
  const auto length = std::chrono::duration<double>(std::atof(argv[5]));

  kavreno::TDataBaseModule db(options);
  long commits = 0;
  const auto start = std::chrono::steady_clock::now();
  auto now = start;
  while (now - start < length) {
    const int status = db.ReservationsPost(table, body);
    if (status != 201) {
      std::fprintf(stderr, "booking answered %d\n", status);
      return 1;
    }
    ++commits;
    now = std::chrono::steady_clock::now();
  }
  const double seconds = std::chrono::duration<double>(now - start).count();
  std::printf("commits %ld seconds %.3f per_second %.1f\n", commits, seconds, commits / seconds);
  return 0;
}
