// The in/out board's end-of-day reset on a real database file, driven by a
// clock the test moves: when it runs (and when a missed time is not made up),
// what it changes in one go, since when the statuses hold afterwards, and a
// reset the database refuses at first.

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <regex>

#include "host/DailyBackup.h"
#include "host/DailyReset.h"
#include "store/DBCheck.h"
#include "store/DataBase.h"
#include "support/JSONListing.h"
#include "support/TempDir.h"

namespace kavreno {
namespace {

TDateTime Local(int y, int mo, int d, int h = 0, int mi = 0) {
  return EncodeDateTime({y, mo, d, h, mi, 0, 0});
}

struct TRecordedLog : TLogTarget {
  std::vector<std::string> lines;
  void WriteLog(const std::string& message) override { lines.push_back(message); }
};

struct TRow {
  int64_t clock;
  std::string where, note, since;
};

class DailyResetTest : public ::testing::Test {
 protected:
  DailyResetTest() {
    TRecordedLog checkLog;
    EXPECT_TRUE(CheckSchema(checkLog, store));
    TDataBaseModule db(store);
    EXPECT_EQ(db.UsersPost(R"({"users":[{"user_account":"ken","user_name":"Ken"},)"
                           R"({"user_account":"mia","user_name":"Mia"},)"
                           R"({"user_account":"leo","user_name":"Leo"}]})"),
              201);
    EXPECT_EQ(db.AttendancePost(R"({"attendance":[{"user_id":1,"board_id":1},)"
                                R"({"user_id":2,"board_id":1},{"user_id":3,"board_id":1}]})"),
              201);
    // Ken and Mia are in with notes; Leo is out with a note.
    EXPECT_EQ(
        db.AttendancePut(
            R"({"attendance":[{"user_id":1,"clock_status":1,"whereabouts":"Room A","description":"until 15:00"},)"
            R"({"user_id":2,"clock_status":2,"whereabouts":"","description":""},)"
            R"({"user_id":3,"clock_status":0,"whereabouts":"Trip","description":"back Fri"}]})"),
        204);
  }

  std::map<int64_t, TRow> Rows() {
    TDataBaseModule db(store);
    std::string json;
    EXPECT_EQ(db.AttendanceGet(json), 200);
    std::map<int64_t, TRow> rows;
    for (const auto& members : test::ListingRows(json, "attendance")) {
      std::map<std::string, std::string> r(members.begin(), members.end());
      rows[std::stoll(r["user_id"])] = {std::stoll(r["clock_status"]), r["whereabouts"],
                                        r["description"], r["since"]};
    }
    return rows;
  }

  std::unique_ptr<TDailyReset> Make(TStoreOptions options) {
    return std::make_unique<TDailyReset>(options, 18 * 60, *ParseResetTo("out"), log,
                                         [this] { return now; });
  }

  test::ScopedTZ zone{"Asia/Tokyo"};
  test::TempDir dir;
  TStoreOptions store{(dir.Path() / "Kavreno.db").string(), 5000};
  TDateTime now = Local(2026, 3, 10, 17, 0);
  TRecordedLog log;
};

TEST_F(DailyResetTest, RunsOnceWhenTheServerPassesTheTimeAndSetsEveryoneOutWithoutNotes) {
  const auto before = Rows();
  ASSERT_TRUE(std::regex_match(before.at(1).since,
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}\+09:00)")))
      << before.at(1).since;
  auto reset = Make(store);
  now = Local(2026, 3, 10, 17, 59);
  EXPECT_FALSE(reset->Tick());
  EXPECT_EQ(Rows().at(1).clock, 1);

  now = Local(2026, 3, 10, 18, 0);
  ASSERT_TRUE(reset->Tick());
  const auto after = Rows();
  for (int64_t id : {1, 2, 3}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(after.at(id).clock, 0);
    EXPECT_EQ(after.at(id).where, "");
    EXPECT_EQ(after.at(id).note, "");
  }
  // Since when: moved for those set out, kept for the one who was out.
  EXPECT_GE(after.at(1).since, before.at(1).since);
  EXPECT_EQ(after.at(3).since, before.at(3).since);
  ASSERT_EQ(log.lines.size(), 1u);
  EXPECT_EQ(log.lines[0],
            "Reset of the in/out board at 18:00: 2 set out, 2 whereabouts and notes cleared");

  now = Local(2026, 3, 10, 18, 1);
  EXPECT_FALSE(reset->Tick());
  now = Local(2026, 3, 11, 17, 0);
  EXPECT_FALSE(reset->Tick());
  now = Local(2026, 3, 11, 18, 0);
  EXPECT_TRUE(reset->Tick()) << "the next day again";
}

// Each row the reset changes is in the history, as changed by the reset's
// account with no client address, and ends the row's day there.
TEST_F(DailyResetTest, TheHistoryRecordsEachRowTheResetChangedAsTheReset) {
  auto reset = Make(store);
  now = Local(2026, 3, 10, 18, 0);
  ASSERT_TRUE(reset->Tick());
  TStoreOptions recording = store;
  recording.recordHistory = true;
  TConnection connection(recording);
  EXPECT_EQ(connection.QueryInt("SELECT COUNT(*) FROM history.\"History\" WHERE resource = "
                                "'attendance' AND (account IS NOT 'end-of-day reset' OR "
                                "client_address IS NOT NULL);"),
            0);
  TStatement latest(connection,
                    "SELECT record_id || ': ' || json_extract(\"after\", '$.clock_status') || "
                    "' [' || json_extract(\"after\", '$.whereabouts') || '] [' || "
                    "json_extract(\"after\", '$.description') || ']' FROM history.\"History\" AS h "
                    "WHERE resource = 'attendance' AND history_id = (SELECT MAX(history_id) FROM "
                    "history.\"History\" WHERE resource = 'attendance' AND record_id = "
                    "h.record_id) ORDER BY record_id;");
  std::vector<std::string> rows;
  while (latest.Step()) rows.push_back(latest.ColumnText(0));
  EXPECT_EQ(rows, (std::vector<std::string>{"1: 0 [] []", "2: 0 [] []", "3: 0 [] []"}));
}

TEST_F(DailyResetTest, ATimeMissedWhileTheServerWasDownIsNotMadeUp) {
  now = Local(2026, 3, 10, 19, 30);  // started after today's time
  auto reset = Make(store);
  now = Local(2026, 3, 10, 19, 31);
  EXPECT_FALSE(reset->Tick());
  EXPECT_EQ(Rows().at(1).clock, 1);
  EXPECT_TRUE(log.lines.empty());
  // A tick after midnight that is the first since yesterday's time (a
  // machine that slept through it) still resets.
  now = Local(2026, 3, 11, 17, 59);
  EXPECT_FALSE(reset->Tick());
  now = Local(2026, 3, 12, 0, 10);
  EXPECT_TRUE(reset->Tick());
  EXPECT_EQ(Rows().at(1).clock, 0);
}

TEST_F(DailyResetTest, ARefusedResetChangesNothingAndIsTriedAgain) {
  TStoreOptions impatient = store;
  impatient.busyTimeoutMs = 50;
  auto reset = Make(impatient);
  {
    TConnection other(store);
    TTransaction holding(other, true);  // another writer holds the file
    now = Local(2026, 3, 10, 18, 0);
    EXPECT_TRUE(reset->Tick());
  }
  ASSERT_EQ(log.lines.size(), 1u);
  EXPECT_EQ(log.lines[0], "Reset of the in/out board at 18:00 failed (503); tried again shortly");
  EXPECT_EQ(Rows().at(1).clock, 1);
  EXPECT_EQ(Rows().at(1).note, "until 15:00");

  now = Local(2026, 3, 10, 18, 1);
  EXPECT_TRUE(reset->Tick());
  EXPECT_EQ(Rows().at(1).clock, 0);
  EXPECT_EQ(Rows().at(2).clock, 0);
}

// Refused for an hour, the reset is given up (and says so) until the next
// day's time: run late, it would set out people who have come in since.
TEST_F(DailyResetTest, AResetRefusedForAnHourIsGivenUpUntilTheNextDay) {
  TStoreOptions impatient = store;
  impatient.busyTimeoutMs = 50;
  auto reset = Make(impatient);
  {
    TConnection other(store);
    TTransaction holding(other, true);  // another program holds the file all evening
    for (int minute : {0, 30, 59}) {
      now = Local(2026, 3, 10, 18, minute);
      EXPECT_TRUE(reset->Tick());
    }
    now = Local(2026, 3, 10, 19, 0);
    EXPECT_TRUE(reset->Tick());
  }
  ASSERT_EQ(log.lines.size(), 4u);
  EXPECT_EQ(log.lines[3],
            "Reset of the in/out board at 18:00 failed (503); given up until tomorrow");

  // Leo comes in the next morning; the evening's reset does not catch him.
  now = Local(2026, 3, 11, 8, 0);
  EXPECT_EQ(
      TDataBaseModule(store).AttendancePut(
          R"({"attendance":[{"user_id":3,"clock_status":1,"whereabouts":"","description":""}]})"),
      204);
  now = Local(2026, 3, 11, 8, 1);
  EXPECT_FALSE(reset->Tick());
  EXPECT_EQ(Rows().at(3).clock, 1);
  EXPECT_EQ(log.lines.size(), 4u);
  now = Local(2026, 3, 11, 18, 0);
  EXPECT_TRUE(reset->Tick());
  EXPECT_EQ(Rows().at(3).clock, 0);
}

TEST_F(DailyResetTest, ASideFileThatIsNoDatabaseIsMovedAsideAndTheBoardGoesOnWithoutTimes) {
  { std::ofstream(dir.Path() / "Kavreno-history.db", std::ios::trunc) << std::string(4096, 'x'); }
  TRecordedLog checkLog;
  ASSERT_TRUE(CheckSchema(checkLog, store));  // the start check begins a new history file
  const auto rows = Rows();
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows.at(1).since, "null");
  auto reset = Make(store);
  now = Local(2026, 3, 10, 18, 0);
  EXPECT_TRUE(reset->Tick());
  EXPECT_EQ(Rows().at(1).clock, 0);
}

TEST(ResetSettings, ResetToAcceptsOnlyOut) {
  EXPECT_EQ(ParseResetTo("out"), 0);
  EXPECT_EQ(ParseResetTo(" OUT "), 0);
  for (const char* text : {"", "in", "0", "outside"}) EXPECT_FALSE(ParseResetTo(text)) << text;
}

}  // namespace
}  // namespace kavreno
