// The history of changes beyond one request: the retention removes what is
// older than its days once a day, and nothing on the word of a clock that
// jumped; a crash (kill -9 of the real program in
// a rush of bookings) leaves no booking without its record and no record
// without its booking.

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "host/HistoryRetention.h"
#include "store/DBCheck.h"
#include "store/DataBase.h"
#include "support/HttpClient.h"
#include "support/KavrenoProcess.h"
#include "support/TempDir.h"

namespace kavreno {
namespace {

using namespace std::chrono_literals;

class TLines : public TLogTarget {
 public:
  void WriteLog(const std::string& line) override { lines.push_back(line); }
  std::vector<std::string> lines;
};

int64_t Count(TConnection& c, const std::string& sql) {
  return c.QueryInt(sql);
}

// A history of three records, dated 400, 40 and 0 days before 2026-06-30
// 12:00 (the newest at 11:00).
class HistoryRetentionTest : public ::testing::Test {
 protected:
  HistoryRetentionTest() {
    EXPECT_TRUE(CheckSchema(log, options));
    c.Exec("INSERT INTO Whereabouts(whereabouts) VALUES ('a'), ('b'), ('c');");
    EXPECT_EQ(Count(c, "SELECT COUNT(*) FROM history.History;"), 3);
    c.Exec(
        "UPDATE history.History SET changed_at = CASE history_id WHEN 1 THEN "
        "'2025-05-26 12:00:00.000' WHEN 2 THEN '2026-05-21 12:00:00.000' ELSE "
        "'2026-06-30 11:00:00.000' END;");
  }

  int64_t Records() { return Count(c, "SELECT COUNT(*) FROM history.History;"); }

  test::ScopedTZ zone{"Asia/Tokyo"};
  test::TempDir dir;
  TStoreOptions options{dir / "data/Kavreno.db"};
  TLines log;
  // Opens at its first use, after the check.
  TConnection c{[this] {
    TStoreOptions recording = options;
    recording.recordHistory = true;
    return recording;
  }()};
  TDateTime now = EncodeDateTime({2026, 6, 30, 12, 0, 0, 0});
};

TEST_F(HistoryRetentionTest, RemovesOlderRecordsOnceADay) {
  THistoryRetention keep365(options, 365, log, [&] { return now; });
  EXPECT_EQ(keep365.Tick(), 1);
  EXPECT_EQ(keep365.Tick(), std::nullopt);  // once a day
  EXPECT_EQ(Count(c, "SELECT MIN(history_id) FROM history.History;"), 2);
  THistoryRetention keepAll(options, 0, log, [&] { return now; });
  EXPECT_EQ(keepAll.Tick(), std::nullopt);
  THistoryRetention keep30(options, 30, log, [&] { return now; });
  EXPECT_EQ(keep30.Tick(), 1);
  now.ms += 24 * 3600 * 1000;  // the next day: nothing older than 30 days is left
  EXPECT_EQ(keep30.Tick(), 0);
  EXPECT_EQ(Records(), 1);
  ASSERT_FALSE(log.lines.empty());
  EXPECT_EQ(log.lines.back(), "History: 1 records older than 30 days removed");
}

// A clock 400 days ahead removes only what is old by the records' own dates.
// Set right again, it stands behind that run and behind the records written
// meanwhile: nothing is removed, with one warning, also after a restart.
TEST_F(HistoryRetentionTest, AClockThatJumpsRemovesNothingTheRecordsWouldKeep) {
  now = EncodeDateTime({2027, 8, 4, 12, 0, 0, 0});
  THistoryRetention retention(options, 30, log, [&] { return now; });
  EXPECT_EQ(retention.Tick(), 2);  // 400 and 40 days before the newest record
  EXPECT_EQ(Records(), 1);
  c.Exec("INSERT INTO Whereabouts(whereabouts) VALUES ('d'), ('e');");
  c.Exec(
      "UPDATE history.History SET changed_at = CASE history_id WHEN 4 THEN "
      "'2026-06-30 12:00:00.000' ELSE '2027-08-04 12:30:00.000' END WHERE history_id > 3;");

  log.lines.clear();
  for (int day : {30, 31}) {
    now = EncodeDateTime({2026, 7, day, 12, 0, 0, 0});
    EXPECT_EQ(retention.Tick(), std::nullopt) << day;
  }
  THistoryRetention restarted(options, 30, log, [&] { return now; });
  EXPECT_EQ(restarted.Tick(), std::nullopt);
  EXPECT_EQ(restarted.Tick(), std::nullopt);
  EXPECT_EQ(Records(), 3);
  EXPECT_EQ(log.lines,
            (std::vector<std::string>{
                "History: the clock (2026-07-30 12:00) stands more than a day behind the newest "
                "record or the last removal (2027-08-04 12:00); no records are removed until it "
                "is past that again",
                "History: the clock (2026-07-31 12:00) stands more than a day behind the newest "
                "record or the last removal (2027-08-04 12:30); no records are removed until it "
                "is past that again"}));
}

TEST(HistoryCrashTest, KillDuringARushLeavesEveryBookingWithItsRecord) {
  test::Installation inst;
  auto start = [&] {
    auto k = std::make_unique<test::KavrenoProcess>(
        inst.exe, inst.work, std::vector<std::string>{"--headless", "--port", "0"});
    EXPECT_TRUE(k->WaitForOutput("Listening on port ")) << k->Stdout() << k->Stderr();
    return k;
  };
  auto k = start();
  const uint16_t port = k->ListeningPort();
  auto send = [&](const std::string& method, const std::string& target, const std::string& body) {
    return test::Request(port, method, target,
                         {{"Accept", "application/json"}, {"Content-Type", "application/json"}},
                         body, 5s);
  };
  ASSERT_EQ(send("POST", "/v0/tables", R"({"tables":[{"table_name":"会議室"}]})").status, 201);
  ASSERT_EQ(
      send("POST", "/v0/items?table_id=1", R"({"items":[{"item_name":"A"},{"item_name":"B"}]})")
          .status,
      201);

  std::atomic<int> booked{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> clients;
  for (int t = 0; t < 6; ++t)
    clients.emplace_back([&, t] {
      const std::string body = R"({"reservations":[{"item_ids":[)" +
                               std::string(t % 2 ? "1,2" : "1") +
                               R"(],"user_id":1,"start_datetime":"2026-06-01T10:00:00Z",)"
                               R"("end_datetime":"2026-06-01T11:00:00Z"}]})";
      while (!stop) {
        try {
          if (send("POST", "/v0/reservations?table_id=1", body).status == 201) ++booked;
        } catch (const std::exception&) {
          // the server is gone
        }
      }
    });
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (booked < 40 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(5ms);
  k->Signal(SIGKILL);
  k->Wait();
  stop = true;
  for (auto& c : clients) c.join();
  ASSERT_GE(booked.load(), 40);

  // The next start rolls back what the kill cut short, in both files.
  k = start();
  k->Signal(SIGTERM);
  EXPECT_EQ(k->Wait(), 0);

  TConnection c(TStoreOptions{(inst.work / "data/Kavreno.db").string(), 5000, {}, true});
  const int64_t bookings = Count(c, "SELECT COUNT(*) FROM Reservations;");
  EXPECT_GE(bookings, 40);
  EXPECT_EQ(Count(c,
                  "SELECT COUNT(*) FROM Reservations R WHERE NOT EXISTS (SELECT 1 FROM "
                  "history.History H WHERE H.resource = 'reservations' AND H.operation = "
                  "'insert' AND H.record_id = R.reservation_id);"),
            0);
  EXPECT_EQ(Count(c,
                  "SELECT COUNT(*) FROM history.History H WHERE H.resource = 'reservations' "
                  "AND NOT EXISTS (SELECT 1 FROM Reservations R WHERE R.reservation_id = "
                  "H.record_id);"),
            0);
  EXPECT_EQ(Count(c, "SELECT COUNT(*) FROM history.History WHERE resource = 'reservations';"),
            bookings);
}

}  // namespace
}  // namespace kavreno
