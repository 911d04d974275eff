// The range listing of reservations: 10,000 one-hour reservations on one
// table, spread evenly over 2026; the listing of June 2026 (about 820 rows).
//
//   ReservationsListingSQLiteStep   the limit: the same prepared statement
//                                   stepped through SQLite, every column read
//   ReservationsListingDataModule   ReservationsLastModified + ReservationsGet
//   ReservationsListingEndpoint     GET /v0/reservations through the web module
//                                   (read transaction, stamp, ETag, query,
//                                   conversion of every date-time, JSON writing,
//                                   after-dispatch); no sockets
//
// Run: build/bench/ReservationsBench --benchmark_repetitions=10
//        --benchmark_report_aggregates_only=true

#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <time.h>

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include "base/DateTime.h"
#include "store/DBCheck.h"
#include "store/DataBase.h"
#include "web/WebAPI.h"

namespace kavreno {
namespace {

constexpr int kReservations = 10000;

class TSilentLog : public TLogTarget {
 public:
  void WriteLog(const std::string&) override {}
};

// One database for the whole run, in a fresh temporary folder.
class TFixture {
 public:
  TFixture() {
    setenv("TZ", "Asia/Tokyo", 1);
    tzset();
    char templ[] = "/tmp/kavreno-bench-XXXXXX";
    if (!mkdtemp(templ)) throw std::runtime_error("mkdtemp failed");
    FDir = templ;
    options.path = FDir + "/Kavreno.db";
    TSilentLog log;
    if (!CheckSchema(log, options)) throw std::runtime_error("schema check failed");

    TConnection c(options);
    TTransaction t(c);
    TStatement insert(c,
                      "INSERT INTO Reservations(table_id, item_id, user_id, start_datetime, "
                      "end_datetime, reservation_desc) VALUES(1, 1, 1, :S, :E, :D)");
    const int64_t yearStart = EncodeDateTime({2026, 1, 1, 0, 0, 0, 0}).ms;
    const int64_t yearMs = 365LL * 86400000;
    for (int i = 0; i < kReservations; ++i) {
      TDateTime start{yearStart + yearMs * i / kReservations};
      insert.BindText("S", DateTimeToStoreText(start));
      insert.BindText("E", DateTimeToStoreText(TDateTime{start.ms + 3600000}));
      insert.BindText("D", "定例会議 " + std::to_string(i));
      insert.Execute();
      insert.Reset();
    }
    t.Commit();
  }
  ~TFixture() {
    std::error_code ec;
    std::filesystem::remove_all(FDir, ec);
  }

  TStoreOptions options;
  const TDateTime juneStart = EncodeDateTime({2026, 6, 1, 0, 0, 0, 0});
  const TDateTime juneEnd = EncodeDateTime({2026, 7, 1, 0, 0, 0, 0});

 private:
  std::string FDir;
};

TFixture& Fixture() {
  static TFixture fixture;
  return fixture;
}

void ReservationsListingSQLiteStep(benchmark::State& state) {
  TFixture& f = Fixture();
  TConnection c(f.options);
  TStatement s(c,
               "SELECT R.reservation_id, R.item_id, R.start_datetime, R.end_datetime, "
               "R.reservation_desc, R.bulk_id, R.user_id, U.user_name FROM Reservations AS R, "
               "Users AS U WHERE R.disable = 0 AND R.user_id = U.user_id AND R.table_id = "
               ":TABLE_ID AND R.start_datetime <= :END_DATETIME AND R.end_datetime >= "
               ":START_DATETIME ORDER BY R.start_datetime;");
  const std::string start = DateTimeToStoreText(f.juneStart);
  const std::string end = DateTimeToStoreText(f.juneEnd);
  int64_t rows = 0;
  for (auto _ : state) {
    s.BindInt("TABLE_ID", 1);
    s.BindText("START_DATETIME", start);
    s.BindText("END_DATETIME", end);
    sqlite3_stmt* h = s.Handle();
    rows = 0;
    while (s.Step()) {
      size_t bytes = 0;
      for (int col : {0, 1, 5, 6}) benchmark::DoNotOptimize(sqlite3_column_int64(h, col));
      for (int col : {2, 3, 4, 7}) {
        benchmark::DoNotOptimize(sqlite3_column_text(h, col));
        bytes += static_cast<size_t>(sqlite3_column_bytes(h, col));
      }
      benchmark::DoNotOptimize(bytes);
      ++rows;
    }
    s.Reset();
  }
  state.counters["rows"] = static_cast<double>(rows);
}

void ReservationsListingDataModule(benchmark::State& state) {
  TFixture& f = Fixture();
  TDataBaseModule db(f.options);
  std::string json;
  for (auto _ : state) {
    benchmark::DoNotOptimize(db.ReservationsLastModified());
    if (db.ReservationsGet(1, json, f.juneStart, f.juneEnd) != 200)
      state.SkipWithError("listing failed");
    benchmark::DoNotOptimize(json.data());
  }
  state.counters["bytes"] = static_cast<double>(json.size());
}

void ReservationsListingEndpoint(benchmark::State& state) {
  TFixture& f = Fixture();
  TWebContext context;
  context.publicPath = "/nonexistent/public";
  context.storeOptions = f.options;
  TWebAPIModule module(context);
  TWebRequest request;
  request.methodType = TMethodType::Get;
  request.method = "GET";
  request.path = "/v0/reservations";
  request.query =
      "table_id=1&start_datetime=2026-06-01T00:00:00%2B09:00&end_datetime=2026-07-01T00:00:00%2B09:"
      "00";
  request.queryFields = {{"table_id", "1"},
                         {"start_datetime", "2026-06-01T00:00:00+09:00"},
                         {"end_datetime", "2026-07-01T00:00:00+09:00"}};
  request.host = "127.0.0.1";
  request.accept = "application/json";
  request.headers = {{"Host", "127.0.0.1:8080"}, {"Accept", "application/json"}};
  size_t bytes = 0;
  for (auto _ : state) {
    TWebResponse response;
    module.HandleRequest(request, response);
    if (response.statusCode != 200) state.SkipWithError("listing failed");
    bytes = response.content.size();
    benchmark::DoNotOptimize(response.content.data());
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}

BENCHMARK(ReservationsListingSQLiteStep)->Unit(benchmark::kMicrosecond);
BENCHMARK(ReservationsListingDataModule)->Unit(benchmark::kMicrosecond);
BENCHMARK(ReservationsListingEndpoint)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace kavreno

BENCHMARK_MAIN();
