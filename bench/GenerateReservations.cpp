// Makes a database file with years of reservations for the history runs of
// bench/run-history.sh: ROWS reservations over the ten years 2017-01-01 to
// 2026-12-31 (or over the last DAYS days of them) on one reservation table of
// 20 items, booked by 200 users, reproducible from SEED. The file holds the schema as every server
// of this version writes it (no extra indexes: the start-up check of the server that opens it makes
// those).
//
// Usage: GenerateReservations PATH ROWS [SEED [DAYS]]
//
// The mix, by booking: 82% one item for 30 minutes to 4 hours in office
// hours; 12% a bulk of 2 to 5 items over such a range; 5.9% one item for 1 to
// 14 days from midnight to midnight (stored as dates alone); 0.1% one item for
// 32 to 180 days. One row in 200 is disabled. Bookings are spread evenly over
// the ten years in date order, as an office fills its file.

#include <sqlite3.h>
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <iostream>
#include <string>

#include "base/DateTime.h"
#include "store/DBCheck.h"
#include "store/SQLite.h"

namespace kavreno {
namespace {

class TSilentLog : public TLogTarget {
 public:
  void WriteLog(const std::string&) override {}
};

// SplitMix64: the same sequence from a seed on every platform.
class TRandom {
 public:
  explicit TRandom(uint64_t seed) : FState(seed) {}
  uint64_t Next() {
    uint64_t z = (FState += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
  }
  // Uniform in [low, high].
  int64_t Range(int64_t low, int64_t high) {
    return low + static_cast<int64_t>(Next() % static_cast<uint64_t>(high - low + 1));
  }

 private:
  uint64_t FState;
};

constexpr int kItems = 20;
constexpr int kUsers = 200;
constexpr int64_t kMinute = 60000;
constexpr int64_t kDay = 86400000;

int Generate(const std::string& path, int64_t rows, uint64_t seed, int64_t lastDays) {
  std::filesystem::remove(path);
  TStoreOptions options;
  options.path = path;
  TSilentLog log;
  if (!CheckSchema(log, options)) {
    std::cerr << "schema check failed\n";
    return 1;
  }
  TConnection c(options);
  // Only what the schema itself declares: the server under test makes its own.
  {
    std::vector<std::string> extra;
    TStatement q(c,
                 "SELECT name FROM sqlite_master WHERE type = 'index' AND tbl_name = "
                 "'Reservations' AND name <> 'Schedules_idx' AND sql IS NOT NULL");
    while (q.Step()) extra.push_back(q.ColumnText(0));
    for (const auto& name : extra) c.Exec("DROP INDEX \"" + name + "\"");
  }
  c.Exec("PRAGMA synchronous = OFF; PRAGMA journal_mode = OFF;");
  TTransaction t(c);
  for (int i = 2; i <= kItems; ++i)
    c.Exec("INSERT INTO Items(table_id, item_name, item_desc) VALUES(1, '第" + std::to_string(i) +
           "会議室', '')");
  {
    TStatement u(c, "INSERT INTO Users(user_account, user_name) VALUES(:A, :N)");
    for (int i = 2; i <= kUsers; ++i) {
      u.BindText("A", "user" + std::to_string(i));
      u.BindText("N", "社員 " + std::to_string(i) + " 号");
      u.Execute();
      u.Reset();
    }
  }

  TStatement insert(c,
                    "INSERT INTO Reservations(table_id, item_id, user_id, start_datetime, "
                    "end_datetime, reservation_desc, disable, bulk_id) VALUES(1, :I, :U, :S, "
                    ":E, :D, :X, :B)");
  TRandom random(seed);
  const int64_t end = EncodeDateTime({2027, 1, 1, 0, 0, 0, 0}).ms;
  int64_t first = EncodeDateTime({2017, 1, 1, 0, 0, 0, 0}).ms;
  if (lastDays > 0) first = std::max(first, end - lastDays * kDay);
  const int64_t days = (end - first) / kDay;
  const char* topics[] = {"定例会議", "打合せ", "来客対応", "研修", "面談", "社用車 出張"};
  int64_t written = 0;
  int64_t booking = 0;
  while (written < rows) {
    // Bookings in date order, evenly over the ten years.
    const int64_t day = first + written * days / rows * kDay;
    const int64_t kind = random.Range(0, 9999);
    int count = 1;
    int64_t start, end;
    if (kind < 8200 + 1200) {
      start = day + random.Range(8 * 4, 18 * 4) * 15 * kMinute;
      end = start + random.Range(2, 16) * 15 * kMinute;
      if (kind >= 8200) count = static_cast<int>(random.Range(2, 5));
    } else if (kind < 9990) {
      start = day;
      end = day + random.Range(1, 14) * kDay;
    } else {
      start = day;
      end = day + random.Range(32, 180) * kDay;
    }
    count = static_cast<int>(std::min<int64_t>(count, rows - written));
    const int64_t user = random.Range(1, kUsers);
    const std::string desc =
        std::string(topics[random.Range(0, 5)]) + " #" + std::to_string(++booking);
    int64_t bulkId = 0;
    const int64_t firstItem = random.Range(1, kItems);
    for (int k = 0; k < count; ++k) {
      insert.BindInt("I", (firstItem + k - 1) % kItems + 1);
      insert.BindInt("U", user);
      insert.BindText("S", DateTimeToStoreText(TDateTime{start}));
      insert.BindText("E", DateTimeToStoreText(TDateTime{end}));
      insert.BindText("D", desc);
      insert.BindInt("X", random.Range(0, 199) == 0 ? 1 : 0);
      insert.BindInt("B", count > 1 ? (bulkId ? bulkId : -1) : 0);
      insert.Execute();
      insert.Reset();
      if (count > 1 && k == 0) {
        bulkId = sqlite3_last_insert_rowid(c.Handle());
        c.Exec("UPDATE Reservations SET bulk_id = " + std::to_string(bulkId) +
               " WHERE reservation_id = " + std::to_string(bulkId));
      }
      ++written;
    }
  }
  t.Commit();
  c.Exec("PRAGMA journal_mode = DELETE;");
  return 0;
}

}  // namespace
}  // namespace kavreno

int main(int argc, char** argv) {
  if (argc < 3) {
    std::cerr << "Usage: GenerateReservations PATH ROWS [SEED [DAYS]]\n";
    return 2;
  }
  setenv("TZ", "Asia/Tokyo", 1);
  tzset();
  try {
    return kavreno::Generate(argv[1], std::stoll(argv[2]),
                             argc > 3 ? std::stoull(argv[3]) : 20261213,
                             argc > 4 ? std::stoll(argv[4]) : 0);
  } catch (const std::exception& e) {
    std::cerr << e.what() << "\n";
    return 1;
  }
}
