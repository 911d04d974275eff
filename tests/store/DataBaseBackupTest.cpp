// The online backup of a database file: a whole, checked copy while another
// connection keeps committing, and a clear failure that leaves the target as
// it was.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/LogTarget.h"
#include "store/Backup.h"
#include "store/DBCheck.h"
#include "store/SQLite.h"
#include "support/TempDir.h"

namespace kavreno {
namespace {

using namespace std::chrono_literals;

class TLines : public TLogTarget {
 public:
  void WriteLog(const std::string& line) override { lines.push_back(line); }
  std::vector<std::string> lines;
};

std::vector<std::string> FilesIn(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// One page a step, with a writer committing all the time: every commit
// restarts the copy, which still ends (its steps grow) with every row that
// was committed before it began, and nothing half-written.
TEST(DataBaseBackup, CopiesWhileAnotherConnectionCommits) {
  test::TempDir dir;
  const std::string source = dir / "live.db";
  TConnection setup({source, 5000});
  setup.Exec("CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT)");
  for (int i = 0; i < 20; ++i)
    setup.Exec(
        "INSERT INTO t (v) SELECT hex(randomblob(200)) FROM (SELECT 1 UNION SELECT 2 "
        "UNION SELECT 3 UNION SELECT 4 UNION SELECT 5 UNION SELECT 6 UNION SELECT 7 "
        "UNION SELECT 8 UNION SELECT 9 UNION SELECT 10)");
  const int64_t before = setup.QueryInt("SELECT count(*) FROM t");

  std::atomic<bool> stop{false};
  std::atomic<int> commits{0};
  std::thread writer([&] {
    TConnection c({source, 5000});
    while (!stop) {
      c.Exec("INSERT INTO t (v) VALUES (hex(randomblob(200)))");
      ++commits;
      std::this_thread::sleep_for(1ms);
    }
  });
  TBackupResult result;
  const std::filesystem::path target = dir.Path() / "copy.db";
  EXPECT_NO_THROW(result = BackupDatabase(source, target, {1, 2ms, 60000ms, {}}));
  stop = true;
  writer.join();

  EXPECT_GT(commits.load(), 0);
  EXPECT_GT(result.restarts, 0) << "steps " << result.steps;
  EXPECT_EQ(IntegrityCheck(target), "ok");
  TConnection copy({target.string(), 5000});
  EXPECT_GE(copy.QueryInt("SELECT count(*) FROM t"), before);
  EXPECT_EQ(copy.QueryInt("SELECT count(*) FROM t WHERE length(v) <> 400"), 0);
  EXPECT_EQ(FilesIn(dir.Path()), (std::vector<std::string>{"copy.db", "live.db"}));
}

// The database and its history file, written together by a recording
// connection all the time: the two copies end at the same moment, so every
// copied row has its record and the history copy belongs to the copy.
TEST(DataBaseBackup, CopiesTheDatabaseAndItsHistoryAtOneMoment) {
  test::TempDir dir;
  TStoreOptions options{dir / "data/Kavreno.db", 5000};
  TLines log;
  ASSERT_TRUE(CheckSchema(log, options));
  options.recordHistory = true;
  std::atomic<bool> stop{false};
  std::atomic<int> commits{0};
  std::thread writer([&] {
    TConnection c(options);
    while (!stop) {
      c.Exec("INSERT INTO Whereabouts(whereabouts) VALUES (hex(randomblob(100)));");
      ++commits;
      std::this_thread::sleep_for(1ms);
    }
  });
  while (commits < 50) std::this_thread::sleep_for(1ms);
  const std::filesystem::path target = dir.Path() / "Kavreno-20261212.db";
  TBackupResult result;
  try {
    result = BackupDatabase(options.path, target, {1, 2ms, 60000ms, {}});
  } catch (const std::exception& e) {
    ADD_FAILURE() << e.what();
  }
  stop = true;
  writer.join();
  EXPECT_GT(result.historyBytes, 0u);
  EXPECT_GT(result.restarts, 0) << "steps " << result.steps;

  TConnection copy({target.string(), 5000});
  copy.Exec("ATTACH DATABASE '" + (dir / "Kavreno-20261212-history.db") + "' AS history;");
  EXPECT_EQ(CheckHistoryBinding(copy.Handle()), THistoryBinding::Matches);
  // The writer's rows (200 hex digits; the new file's own rows are shorter).
  EXPECT_GE(copy.QueryInt("SELECT COUNT(*) FROM Whereabouts WHERE length(whereabouts) = 200;"), 50);
  EXPECT_EQ(copy.QueryInt("SELECT COUNT(*) FROM Whereabouts WHERE length(whereabouts) = 200 AND "
                          "whereabouts_id NOT IN (SELECT record_id FROM history.History);"),
            0);
  EXPECT_EQ(copy.QueryInt("SELECT COUNT(*) FROM history.History WHERE record_id NOT IN (SELECT "
                          "whereabouts_id FROM Whereabouts);"),
            0);
}

TEST(DataBaseBackup, ReplacesAnOlderCopyAndKeepsTheSourcesMode) {
  test::TempDir dir;
  const std::string source = dir / "live.db";
  TConnection({source, 5000}).Exec("CREATE TABLE t (v); INSERT INTO t VALUES ('new')");
  std::filesystem::permissions(source, std::filesystem::perms(0640));
  const std::filesystem::path target = dir.Path() / "copy.db";
  std::ofstream(target) << "an older copy";
  BackupDatabase(source, target);
  EXPECT_EQ(TConnection({target.string(), 5000}).QueryInt("SELECT count(*) FROM t"), 1);
  EXPECT_EQ(std::filesystem::status(target).permissions(), std::filesystem::perms(0640));
}

TEST(DataBaseBackup, FailuresSayWhyAndLeaveTheTargetAsItWas) {
  struct Case {
    const char* name;
    const char* sourceBytes;  // nullptr: no source file
    const char* targetName;
    const char* message;
    const char* sourceSQL = nullptr;  // makes the source instead of its bytes
  };
  const Case cases[] = {
      {"no database", nullptr, "copy.db", "Cannot read the database"},
      {"not a database", "plain text, not SQLite", "copy.db", "file is not a database"},
      {"target folder missing", "", "missing/copy.db", "Cannot write the backup"},
      // Reads and copies as any other; only the copy's check finds that its
      // index lacks a row. Such a copy must never stand as a good backup.
      {"damaged database", nullptr, "copy.db", "failed its integrity check",
       "CREATE TABLE t (a, b); INSERT INTO t VALUES (1, 2); CREATE INDEX i ON t (a); "
       "PRAGMA writable_schema = ON; UPDATE sqlite_schema SET sql = 'CREATE INDEX i ON t (b)' "
       "WHERE name = 'i'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    const std::filesystem::path source = dir.Path() / "live.db";
    if (c.sourceBytes) std::ofstream(source) << c.sourceBytes;
    if (c.sourceSQL) TConnection({source.string(), 5000}).Exec(c.sourceSQL);
    const std::filesystem::path target = dir.Path() / c.targetName;
    std::ofstream(dir.Path() / "copy.db") << "the last good copy";
    try {
      BackupDatabase(source, target);
      ADD_FAILURE() << "no error";
    } catch (const EBackupError& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
      const std::string what = e.what();
      EXPECT_TRUE(what.find(source.string()) != std::string::npos ||
                  what.find(target.string()) != std::string::npos)
          << "names no file: " << what;
    }
    std::ifstream in(dir.Path() / "copy.db");
    std::string kept((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(kept, "the last good copy");
    std::vector<std::string> expected{"copy.db"};
    if (c.sourceBytes || c.sourceSQL) expected.push_back("live.db");
    EXPECT_EQ(FilesIn(dir.Path()), expected);  // no temporary file stays
  }
}

}  // namespace
}  // namespace kavreno
