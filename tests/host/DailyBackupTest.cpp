// The daily backup driven by a clock the test moves: when a day's backup is
// due, what the folder keeps, and what the activity log says.

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <set>

#include "host/DailyBackup.h"
#include "store/SQLite.h"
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

class DailyBackupTest : public ::testing::Test {
 protected:
  DailyBackupTest() {
    TConnection(TStoreOptions{database.string(), 5000})
        .Exec("CREATE TABLE t (v); INSERT INTO t VALUES ('row')");
  }

  // A backup at 03:00 keeping 3 days, started at the clock's time.
  std::unique_ptr<TDailyBackup> Make(int keepDays = 3) {
    return std::make_unique<TDailyBackup>(database, folder, 3 * 60, keepDays, log,
                                          [this] { return now; });
  }

  // The folder's files but the side copies the backups made themselves.
  std::vector<std::string> Files() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(folder)) {
      const std::string name = e.path().filename().string();
      if (name.ends_with("-history.db") && !put.contains(name)) continue;
      names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  void Put(const std::string& name) {
    std::filesystem::create_directories(folder);
    std::ofstream(folder / name) << "x";
    put.insert(name);
  }

  test::ScopedTZ zone{"Asia/Tokyo"};
  test::TempDir dir;
  std::filesystem::path database = dir.Path() / "data" / "Kavreno.db";
  std::filesystem::path folder = dir.Path() / "data" / "backup";
  TDateTime now = Local(2026, 3, 10, 2, 0);
  TRecordedLog log;
  std::set<std::string> put;

 private:
  bool FMadeData = std::filesystem::create_directories(dir.Path() / "data");
};

TEST(DailyBackupTime, ParsesHoursAndMinutes) {
  const std::pair<const char*, std::optional<int>> cases[] = {
      {"03:00", 180}, {"3:05", 185},  {"00:00", 0},  {"23:59", 1439}, {"24:00", {}},
      {"12:60", {}},  {"12", {}},     {"12:5", {}},  {"", {}},        {"ab:cd", {}},
      {" 3:00", {}},  {"123:00", {}}, {"3:00 ", {}}, {"-1:00", {}},
  };
  for (const auto& [text, minute] : cases) EXPECT_EQ(ParseBackupTime(text), minute) << text;
}

TEST(DailyBackupTime, FileNamesCarryTheirDate) {
  EXPECT_EQ(TDailyBackup::FileName(Local(2026, 3, 9)), "Kavreno-20260309.db");
  EXPECT_EQ(TDailyBackup::DateOfFileName("Kavreno-20260309.db"), Local(2026, 3, 9));
  for (const char* other :
       {"Kavreno-20260230.db", "Kavreno-2026039.db", "Kavreno-20260309.db.tmp-x",
        "kavreno-20260309.db", "Kavreno-2026030a.db", "Kavreno.db"})
    EXPECT_EQ(TDailyBackup::DateOfFileName(other), std::nullopt) << other;
}

// Started before the time: the backup comes at 03:00, once a day; each new
// one removes those three days old or more (as long as three stay), each with
// its side copies, and side copies whose backup is gone; other files stay.
TEST_F(DailyBackupTest, RunsAtItsTimeOnceADayAndKeepsTheLastDays) {
  for (const char* name :
       {"Kavreno-20260301.db", "Kavreno-20260302-history.db", "Kavreno-20260307.db",
        "Kavreno-20260307-history.db", "Kavreno-20260308.db", "Kavreno-20260309.db",
        "Kavreno-20260309-history.db", "Kavreno-20260309-board.db", "Kavreno-2026.db",
        "Kavreno-20260309-History.db", "notes.txt"})
    Put(name);
  auto backup = Make(3);
  now = Local(2026, 3, 10, 2, 59);
  EXPECT_FALSE(backup->Tick());
  now = Local(2026, 3, 10, 3, 0);
  EXPECT_TRUE(backup->Tick());
  EXPECT_EQ(Files(), (std::vector<std::string>{
                         "Kavreno-2026.db", "Kavreno-20260308.db", "Kavreno-20260309-History.db",
                         "Kavreno-20260309-board.db", "Kavreno-20260309-history.db",
                         "Kavreno-20260309.db", "Kavreno-20260310.db", "notes.txt"}));
  ASSERT_EQ(log.lines.size(), 1u);
  EXPECT_EQ(
      log.lines[0].rfind("Backup " + (folder / "Kavreno-20260310.db").string() + " done (", 0), 0u)
      << log.lines[0];
  EXPECT_NE(log.lines[0].find(", 2 older removed)"), std::string::npos) << log.lines[0];
  EXPECT_EQ(IntegrityCheck(folder / "Kavreno-20260310.db"), "ok");

  now = Local(2026, 3, 10, 23, 0);
  EXPECT_FALSE(backup->Tick());  // done for today
  now = Local(2026, 3, 11, 2, 0);
  EXPECT_FALSE(backup->Tick());
  now = Local(2026, 3, 11, 3, 30);
  EXPECT_TRUE(backup->Tick());
  EXPECT_EQ(Files(),
            (std::vector<std::string>{"Kavreno-2026.db", "Kavreno-20260309-History.db",
                                      "Kavreno-20260309-board.db", "Kavreno-20260309-history.db",
                                      "Kavreno-20260309.db", "Kavreno-20260310.db",
                                      "Kavreno-20260311.db", "notes.txt"}));
  EXPECT_EQ(log.lines.size(), 2u);
}

// A clock 400 days ahead makes a copy dated then. The newest three copies
// stay whatever their dates. With the clock right again, that copy stands
// neither for today's backup nor for one of the three kept, and it is
// reported once.
TEST_F(DailyBackupTest, AClockThatRanAheadNeitherEmptiesTheFolderNorStopsTheBackups) {
  for (const char* name :
       {"Kavreno-20261210.db", "Kavreno-20261210-history.db", "Kavreno-20261211.db",
        "Kavreno-20261211-history.db", "Kavreno-20261212.db", "Kavreno-20261212-history.db"})
    Put(name);
  now = Local(2028, 1, 17, 2, 0);  // 400 days after 2026-12-13
  {
    auto ahead = Make(3);
    now = Local(2028, 1, 17, 3, 0);
    EXPECT_TRUE(ahead->Tick());
  }
  EXPECT_EQ(Files(), (std::vector<std::string>{"Kavreno-20261211-history.db", "Kavreno-20261211.db",
                                               "Kavreno-20261212-history.db", "Kavreno-20261212.db",
                                               "Kavreno-20280117.db"}));
  EXPECT_EQ(log.lines.size(), 1u);

  log.lines.clear();
  now = Local(2026, 12, 13, 2, 59);
  auto backup = Make(3);
  ASSERT_EQ(log.lines.size(), 1u);
  EXPECT_EQ(log.lines[0], "Backups in " + folder.string() +
                              " are dated after today (2026-12-13): Kavreno-20280117.db. The "
                              "clock was or is wrong; they are kept and not counted among the "
                              "BackupKeepDays copies");
  EXPECT_FALSE(backup->Tick());
  now = Local(2026, 12, 13, 3, 0);
  EXPECT_TRUE(backup->Tick());
  now = Local(2026, 12, 14, 3, 0);
  EXPECT_TRUE(backup->Tick());
  EXPECT_EQ(Files(), (std::vector<std::string>{"Kavreno-20261212-history.db", "Kavreno-20261212.db",
                                               "Kavreno-20261213.db", "Kavreno-20261214.db",
                                               "Kavreno-20280117.db"}));
  ASSERT_EQ(log.lines.size(), 3u);  // the two backups; the dates not again
  EXPECT_NE(log.lines[1].find("Kavreno-20261213.db done ("), std::string::npos) << log.lines[1];
  EXPECT_NE(log.lines[2].find(", 1 older removed)"), std::string::npos) << log.lines[2];
}

// Started after the time in a new folder: the first backup is tomorrow's.
// With an older backup in the folder, the missed day is made up at once.
TEST_F(DailyBackupTest, AStartAfterTheTimeMakesUpOnlyForAnEarlierBackup) {
  now = Local(2026, 3, 10, 9, 0);
  {
    auto backup = Make();
    EXPECT_FALSE(backup->Tick());
    now = Local(2026, 3, 11, 3, 0);
    EXPECT_TRUE(backup->Tick());
  }
  EXPECT_EQ(Files(), std::vector<std::string>{"Kavreno-20260311.db"});
  now = Local(2026, 3, 13, 10, 0);  // down on the 12th
  auto backup = Make();
  EXPECT_TRUE(backup->Tick());
  EXPECT_EQ(Files(), (std::vector<std::string>{"Kavreno-20260311.db", "Kavreno-20260313.db"}));
  // A restart later the same day finds today's backup made.
  EXPECT_FALSE(Make()->Tick());
}

// A failure is one line; the next try comes an hour later.
TEST_F(DailyBackupTest, AFailedBackupIsLoggedAndTriedAgainAnHourLater) {
  std::filesystem::rename(database, dir.Path() / "elsewhere.db");
  auto backup = Make();
  now = Local(2026, 3, 10, 3, 0);
  EXPECT_TRUE(backup->Tick());
  ASSERT_EQ(log.lines.size(), 1u);
  EXPECT_NE(log.lines[0].find("Kavreno-20260310.db failed: Cannot read the database"),
            std::string::npos)
      << log.lines[0];
  EXPECT_EQ(Files(), std::vector<std::string>{});
  now = Local(2026, 3, 10, 3, 59);
  EXPECT_FALSE(backup->Tick());
  std::filesystem::rename(dir.Path() / "elsewhere.db", database);
  now = Local(2026, 3, 10, 4, 0);
  EXPECT_TRUE(backup->Tick());
  EXPECT_EQ(Files(), std::vector<std::string>{"Kavreno-20260310.db"});
  EXPECT_NE(log.lines.back().find(" done ("), std::string::npos) << log.lines.back();
}

}  // namespace
}  // namespace kavreno
