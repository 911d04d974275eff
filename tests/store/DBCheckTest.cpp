// The schema check on real files: creation, every upgrade path, the refusals
// that leave a file untouched, and the triggers of the schema it produces.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>

#include "store/DBCheck.h"
#include "store/DBCheckScripts.h"
#include "support/TempDir.h"

namespace kavreno {
namespace {

using test::TempDir;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

struct TRecordingLog : TLogTarget {
  std::vector<std::string> lines;
  void WriteLog(const std::string& message) override { lines.push_back(message); }
};

TStoreOptions FileIn(const TempDir& dir) {
  return TStoreOptions{dir / "data/Kavreno.db"};
}

// Each row as its columns joined by '|', NULL as "<null>".
std::vector<std::string> Rows(TConnection& connection, const std::string& sql) {
  TStatement query(connection, sql);
  std::vector<std::string> rows;
  while (query.Step()) {
    std::string row;
    for (int col = 0; col < query.ColumnCount(); ++col) {
      if (col > 0) row += '|';
      row += query.ColumnIsNull(col) ? "<null>" : query.ColumnText(col);
    }
    rows.push_back(row);
  }
  return rows;
}

std::string Value(TConnection& connection, const std::string& sql) {
  auto rows = Rows(connection, sql);
  return rows.empty() ? "<no row>" : rows.front();
}

std::string FileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// ---- fixtures: files as older releases left them ------------------------------

using TStep = int (TDBCheckModule::*)();
constexpr std::pair<int, TStep> UpgradeChain[] = {
    {30, &TDBCheckModule::UpdateVer030}, {31, &TDBCheckModule::UpdateVer031},
    {40, &TDBCheckModule::UpdateVer040}, {41, &TDBCheckModule::UpdateVer041},
    {42, &TDBCheckModule::UpdateVer042}, {50, &TDBCheckModule::UpdateVer050},
    {60, &TDBCheckModule::UpdateVer060}, {70, &TDBCheckModule::UpdateVer070},
    {71, &TDBCheckModule::UpdateVer071}};

// The creation script (version 20), then the upgrade steps up to version, then
// extraSQL to give the file rows of its time.
void BuildFile(const TStoreOptions& options, int version, const std::string& extraSQL = {}) {
  TDBCheckModule module(options);
  ASSERT_EQ(RunScript(module.Connection(), dbscripts::CreateScript().Statements()), 0);
  for (auto [reached, step] : UpgradeChain) {
    if (reached <= version) {
      ASSERT_EQ((module.*step)(), reached);
    }
  }
  if (!extraSQL.empty()) module.Connection().Exec(extraSQL);
}

// Version 10: five tables (and the engine's counter table), no Config, no
// display order, and the modification triggers under their old names.
constexpr const char* Version10SQL = R"(
CREATE TABLE "Users" ("user_id" INTEGER, "user_account" TEXT, "user_name" TEXT NOT NULL,
  "user_desc" TEXT, "user_series" TEXT, "disable" INTEGER NOT NULL DEFAULT 0,
  "create_datetime" TEXT DEFAULT (datetime('now', 'localtime')), "modified_datetime" TEXT,
  PRIMARY KEY("user_id" AUTOINCREMENT));
CREATE TABLE "Calendar" ("calendar_date" TEXT NOT NULL CHECK("calendar_date" LIKE "____-__-__") UNIQUE,
  "calendar_type" TEXT, PRIMARY KEY("calendar_date"));
CREATE TABLE "ReservationTables" ("table_id" INTEGER, "table_name" TEXT NOT NULL DEFAULT '新規グループ',
  "table_desc" TEXT, "table_custom" INTEGER, "table_uri" TEXT, "item_name" TEXT,
  "disable" TEXT NOT NULL DEFAULT 0, "create_datetime" TEXT DEFAULT (datetime('now', 'localtime')),
  "modified_datetime" TEXT, PRIMARY KEY("table_id" AUTOINCREMENT));
CREATE TABLE "Reservations" ("reservation_id" INTEGER, "table_id" INTEGER NOT NULL,
  "item_id" INTEGER NOT NULL, "user_id" INTEGER NOT NULL,
  "start_datetime" TEXT NOT NULL CHECK("start_datetime" LIKE "____-__-__%"),
  "end_datetime" TEXT NOT NULL CHECK("end_datetime" LIKE "____-__-__%"),
  "reservation_desc" TEXT NOT NULL, "disable" INTEGER NOT NULL DEFAULT 0,
  "create_datetime" TEXT DEFAULT (datetime('now', 'localtime')), "modified_datetime" TEXT,
  PRIMARY KEY("reservation_id" AUTOINCREMENT),
  FOREIGN KEY("table_id") REFERENCES "ReservationTables"("table_id"),
  FOREIGN KEY("item_id") REFERENCES "Items"("item_id"),
  FOREIGN KEY("user_id") REFERENCES "Users"("user_id"));
CREATE TABLE "Items" ("item_id" INTEGER, "table_id" INTEGER NOT NULL,
  "item_name" TEXT NOT NULL DEFAULT '新規アイテム', "item_desc" TEXT,
  "disable" INTEGER NOT NULL DEFAULT 0, "create_datetime" TEXT DEFAULT (datetime('now', 'localtime')),
  "modified_datetime" TEXT, PRIMARY KEY("item_id" AUTOINCREMENT),
  FOREIGN KEY("table_id") REFERENCES "ReservationTables"("table_id"));
CREATE INDEX "Schedules_idx" ON "Reservations" ("start_datetime", "end_datetime");
CREATE TRIGGER Users_trigger AFTER UPDATE OF user_account, user_name, user_desc, disable ON Users
  BEGIN UPDATE Users SET modified_datetime = datetime('now', 'localtime') WHERE user_id = OLD.user_id; END;
CREATE TRIGGER ReservationTables_trigger AFTER UPDATE OF table_name, table_desc, disable ON ReservationTables
  BEGIN UPDATE ReservationTables SET modified_datetime = datetime('now', 'localtime') WHERE table_id = OLD.table_id; END;
CREATE TRIGGER Items_trigger AFTER UPDATE OF item_name, item_desc, disable ON Items
  BEGIN UPDATE Items SET modified_datetime = datetime('now', 'localtime') WHERE item_id = OLD.item_id; END;
CREATE TRIGGER Schedules_trigger AFTER UPDATE OF start_datetime, end_datetime, reservation_desc ON Reservations
  BEGIN UPDATE Reservations SET modified_datetime = datetime('now', 'localtime') WHERE reservation_id = OLD.reservation_id; END;
INSERT INTO Users (user_account, user_name) VALUES ('superadmin', 'システム'), ('taro', 'Taro');
INSERT INTO ReservationTables (table_name) VALUES ('Rooms');
INSERT INTO Items (table_id, item_name) VALUES (1, 'Room A'), (1, 'Room B');
INSERT INTO Reservations (table_id, item_id, user_id, start_datetime, end_datetime, reservation_desc)
  VALUES (1, 2, 2, '2021-04-01 09:00:00.000', '2021-04-01 10:00:00.000', 'review');
)";

void BuildVersion10File(const TStoreOptions& options, const std::string& extraSQL = {}) {
  std::filesystem::create_directories(std::filesystem::path(options.path).parent_path());
  TConnection connection(options);
  connection.Exec(Version10SQL);
  if (!extraSQL.empty()) connection.Exec(extraSQL);
}

// Tables with their columns (type, not-null, default, key), foreign keys and
// indexes, and the triggers with their tables.
std::vector<std::string> SchemaOf(const TStoreOptions& options) {
  TConnection c(options);
  std::vector<std::string> out;
  for (const auto& table :
       Rows(c, "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name")) {
    out.push_back("table " + table);
    for (const auto& row : Rows(c,
                                "SELECT cid, name, type, \"notnull\", dflt_value, pk, hidden "
                                "FROM pragma_table_xinfo('" +
                                    table + "') ORDER BY cid"))
      out.push_back("  column " + row);
    for (const auto& row : Rows(c,
                                "SELECT \"table\", \"from\", \"to\", on_update, on_delete "
                                "FROM pragma_foreign_key_list('" +
                                    table + "') ORDER BY id, seq"))
      out.push_back("  foreign key " + row);
    for (const auto& index :
         Rows(c, "SELECT name FROM pragma_index_list('" + table + "') ORDER BY name")) {
      out.push_back("  index " +
                    Value(c, "SELECT \"unique\", origin, partial FROM pragma_index_list('" + table +
                                 "') WHERE name = '" + index + "'"));
      for (const auto& row : Rows(c, "SELECT seqno, name FROM pragma_index_info('" + index + "')"))
        out.push_back("    on " + row);
    }
  }
  for (const auto& row :
       Rows(c, "SELECT name, tbl_name FROM sqlite_master WHERE type = 'trigger' ORDER BY name"))
    out.push_back("trigger " + row);
  return out;
}

const std::regex StampInMilliseconds(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3})");
const std::regex StampInSeconds(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)");

// Every line an upgrade from version 10 logs; a later start logs the tail
// that begins with its own version.
const std::vector<std::string> UpgradeLines = {
    "DB Version 0.1.0", "DB Update.", "DB Version 0.2.0", "DB Update.",
    "DB Version 0.3.0", "DB Update.", "DB Version 0.3.1", "DB Update.",
    "DB Version 0.4.0", "DB Update.", "DB Version 0.4.1", "DB Update.",
    "DB Version 0.4.2", "DB Update.", "DB Version 0.5.0", "DB Update.",
    "DB Version 0.6.0", "DB Update.", "DB Version 0.7.0", "DB Update.",
    "DB Version 0.7.1"};

std::vector<std::string> LinesFrom(const std::string& first) {
  auto at = std::find(UpgradeLines.begin(), UpgradeLines.end(), first);
  return {at, UpgradeLines.end()};
}

// ---- a new file -------------------------------------------------------------------

TEST(DBCheckTest, NewFileIsCreatedWithItsFolderAndHoldsTheInitialRows) {
  TempDir dir;
  TStoreOptions options{dir / "deep/er/data/Kavreno.db"};
  TRecordingLog log;
  ASSERT_TRUE(CheckSchema(log, options));
  EXPECT_THAT(log.lines, ElementsAre("DB Create", "DB Version 0.7.1"));

  TConnection c(options);
  EXPECT_EQ(c.QueryInt("PRAGMA user_version"), 71);
  EXPECT_THAT(
      Rows(c,
           "SELECT user_id, user_account, user_name, user_desc, user_series, disable, "
           "view_no, user_ruby, user_prefix, user_suffix, modified_datetime FROM Users"),
      ElementsAre("1|superadmin|システム|初期ユーザー|立上|0|1|<null>|<null>|<null>|<null>"));
  EXPECT_EQ(Value(c,
                  "SELECT count(*), min(calendar_date), max(calendar_date), "
                  "group_concat(DISTINCT calendar_type), max(length(calendar_date)) FROM Calendar"),
            "55|2022-01-10|2025-11-24|sh|10");
  EXPECT_EQ(Value(c,
                  "SELECT count(*) FROM Calendar WHERE calendar_date IN "
                  "('2023-01-02', '2024-05-06', '2025-02-24')"),
            "3");
  EXPECT_THAT(
      Rows(c,
           "SELECT table_id, table_name, table_desc, table_custom, table_uri, item_name, "
           "item_bulk, disable, typeof(disable), view_no, duration_days FROM ReservationTables"),
      ElementsAre("1|練習|操作練習用|0|dt|テスト|0|0|integer|1|<null>"));
  EXPECT_THAT(
      Rows(c, "SELECT item_id, table_id, item_name, item_desc, disable, view_no FROM Items"),
      ElementsAre("1|1|アイテム1|アイテム1|0|1"));
  EXPECT_THAT(Rows(c, "SELECT key_id, item, value FROM Config ORDER BY key_id"),
              ElementsAre("1|DB Version|71", "2|Color style|styleGreen",
                          "3|Account Placeholder|アカウントID", "4|reservation|true",
                          "5|inoutboard|false", "6|Server name|index",
                          "7|clock-in prefix|\U0001F535", "8|clock-out prefix|\U0001F6AB"));
  EXPECT_THAT(Rows(c, "SELECT board_id, board_name, disable, view_no FROM Inoutboards"),
              ElementsAre("1|グループ|0|<null>"));
  EXPECT_THAT(
      Rows(c,
           "SELECT whereabouts_id, whereabouts, view_no, optGroup, disable "
           "FROM Whereabouts ORDER BY whereabouts_id"),
      ElementsAre("1|\U0001F6AB\u3000休み|1|0|0", "2|\U0001FA91打合せ|2|0|0",
                  "3|\U0001F6AA会議室|3|0|0", "4|\U0001F9F0作業場|4|0|0",
                  "5|\U0001F4BC外回り|5|0|0", "6|\U0001F3E0在宅勤務|6|0|0",
                  "7|\U0001F9F3出張|7|0|0", "8|\U0001F690車両整備|8|0|0", "9|\U0001F3ED工場|9|0|0",
                  "10|\u231B休憩|10|0|0", "11|\U0001F3E2事務所|11|0|0"));
  EXPECT_THAT(
      Rows(c, R"(SELECT id, "table" FROM LastModified ORDER BY id)"),
      ElementsAre("1|Attendance", "2|Reservations", "3|Users", "4|Inoutboards", "5|Whereabouts",
                  "6|Calendar", "7|Items", "8|ReservationTables", "9|CoHosts", "10|Config"));
  for (const auto& row : Rows(c, R"(SELECT "table", modified FROM LastModified)")) {
    auto bar = row.find('|');
    const auto& form = row.substr(0, bar) == "Config" ? StampInMilliseconds : StampInSeconds;
    EXPECT_TRUE(std::regex_match(row.substr(bar + 1), form)) << row;
  }
  EXPECT_EQ(Value(c,
                  "SELECT (SELECT count(*) FROM Attendance) + (SELECT count(*) FROM Reservations)"
                  " + (SELECT count(*) FROM CoHosts)"),
            "0");
  c.Close();

  TRecordingLog again;
  EXPECT_TRUE(CheckSchema(again, options));
  EXPECT_THAT(again.lines, ElementsAre("DB Version 0.7.1"));
}

// ---- every path to 71 ---------------------------------------------------------------

struct TStartCase {
  const char* name;
  std::function<void(const TStoreOptions&)> build;
  std::vector<std::string> lines;
};

void PrintTo(const TStartCase& c, std::ostream* os) {
  *os << c.name;
}

class DBCheckPathTest : public ::testing::TestWithParam<TStartCase> {};

TEST_P(DBCheckPathTest, EndsWithTheSameSchemaAsANewFile) {
  TempDir dir;
  TStoreOptions fresh{dir / "fresh/Kavreno.db"}, old = FileIn(dir);
  TRecordingLog freshLog;
  ASSERT_TRUE(CheckSchema(freshLog, fresh));
  GetParam().build(old);

  TRecordingLog log;
  EXPECT_TRUE(CheckSchema(log, old));
  EXPECT_THAT(log.lines, ElementsAreArray(GetParam().lines));
  EXPECT_EQ(SchemaOf(old), SchemaOf(fresh));
  TConnection c(old);
  // Bulk bookings find their rows by bulk_id under the write lock; the index
  // keeps that from reading (and caching) the whole table each time.
  EXPECT_THAT(Rows(c, "SELECT name FROM pragma_index_info('Reservations_bulk_idx')"),
              ElementsAre("bulk_id"));
  EXPECT_EQ(c.QueryInt("PRAGMA user_version"), 71);
  EXPECT_EQ(Value(c, R"(SELECT value FROM Config WHERE item = "DB Version")"), "71");
  EXPECT_THAT(Rows(c, "PRAGMA foreign_key_check"), IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(
    Starts, DBCheckPathTest,
    ::testing::Values(
        TStartCase{"New", [](const TStoreOptions&) {}, {"DB Create", "DB Version 0.7.1"}},
        TStartCase{"V10", [](const TStoreOptions& o) { BuildVersion10File(o); },
                   LinesFrom("DB Version 0.1.0")},
        TStartCase{"V20", [](const TStoreOptions& o) { BuildFile(o, 20); },
                   LinesFrom("DB Version 0.2.0")},
        TStartCase{"V30", [](const TStoreOptions& o) { BuildFile(o, 30); },
                   LinesFrom("DB Version 0.3.0")},
        TStartCase{"V40", [](const TStoreOptions& o) { BuildFile(o, 40); },
                   LinesFrom("DB Version 0.4.0")},
        TStartCase{"V50", [](const TStoreOptions& o) { BuildFile(o, 50); },
                   LinesFrom("DB Version 0.5.0")},
        TStartCase{"V60", [](const TStoreOptions& o) { BuildFile(o, 60); },
                   LinesFrom("DB Version 0.6.0")},
        TStartCase{"V70", [](const TStoreOptions& o) { BuildFile(o, 70); },
                   LinesFrom("DB Version 0.7.0")},
        TStartCase{"V71", [](const TStoreOptions& o) { BuildFile(o, 71); },
                   LinesFrom("DB Version 0.7.1")}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DBCheckTest, BulkIndexThatCannotBeMadeDoesNotFailTheCheck) {
  TempDir dir;
  TStoreOptions options = FileIn(dir);
  options.busyTimeoutMs = 50;
  BuildFile(options, 71);
  // Another server writes the file while this one starts.
  TConnection writer(options);
  writer.Exec("BEGIN IMMEDIATE");
  TRecordingLog log;
  EXPECT_TRUE(CheckSchema(log, options));
  EXPECT_THAT(log.lines, ElementsAre("DB Version 0.7.1"));
  writer.Exec("ROLLBACK");
  TConnection c(options);
  EXPECT_THAT(Rows(c, "SELECT name FROM pragma_index_info('Reservations_bulk_idx')"), IsEmpty());
  c.Close();
  // The next start makes it.
  EXPECT_TRUE(CheckSchema(log, options));
  EXPECT_THAT(Rows(c, "SELECT name FROM pragma_index_info('Reservations_bulk_idx')"),
              ElementsAre("bulk_id"));
}

// ---- rows carried through the upgrades ---------------------------------------------

TEST(DBCheckTest, Version10FileKeepsItsRowsAndGetsDisplayOrder) {
  TempDir dir;
  auto options = FileIn(dir);
  BuildVersion10File(options);
  TRecordingLog log;
  ASSERT_TRUE(CheckSchema(log, options));

  TConnection c(options);
  EXPECT_THAT(Rows(c, "SELECT user_id, user_account, view_no FROM Users ORDER BY user_id"),
              ElementsAre("1|superadmin|1", "2|taro|2"));
  EXPECT_THAT(Rows(c, "SELECT item_id, item_name, view_no FROM Items ORDER BY item_id"),
              ElementsAre("1|Room A|1", "2|Room B|2"));
  EXPECT_THAT(
      Rows(c,
           "SELECT reservation_id, item_id, user_id, reservation_desc, bulk_id FROM Reservations"),
      ElementsAre("1|2|2|review|0"));
  EXPECT_THAT(Rows(c, "SELECT key_id, item, value FROM Config ORDER BY key_id"),
              ElementsAre("1|DB Version|71", "2|Color style|styleGreen",
                          "3|Account Placeholder|アカウントID", "4|reservation|true",
                          "5|inoutboard|false", "6|Server name|index",
                          "7|clock-in prefix|\U0001F535", "8|clock-out prefix|\U0001F6AB"));
  // The old modification trigger of Reservations lives on under its new name.
  c.Exec("UPDATE Reservations SET reservation_desc = 'retro' WHERE reservation_id = 1");
  EXPECT_TRUE(
      std::regex_match(Value(c, "SELECT modified_datetime FROM Reservations"), StampInSeconds));
}

TEST(DBCheckTest, SharedAndEmptyAccountsAt50BecomeUnique) {
  TempDir dir;
  auto options = FileIn(dir);
  // The reservation and the attendance row refer to users while Users is rebuilt.
  BuildFile(options, 50, R"(
    INSERT INTO Users (user_account, user_name) VALUES
      ('bob', 'Bob'), ('bob', 'Robert'), ('', 'Empty'), (NULL, 'Null'), ('  ', 'Blank');
    INSERT INTO Reservations (table_id, item_id, user_id, start_datetime, end_datetime, reservation_desc)
      VALUES (1, 1, 3, '2021-04-01', '2021-04-02', 'trip');
    INSERT INTO Attendance (user_id, board_id) VALUES (2, 1);)");
  TRecordingLog log;
  ASSERT_TRUE(CheckSchema(log, options));
  EXPECT_THAT(log.lines, ElementsAreArray(LinesFrom("DB Version 0.5.0")));

  TConnection c(options);
  EXPECT_THAT(Rows(c, "SELECT user_id, user_account, user_name FROM Users ORDER BY user_id"),
              ElementsAre("1|superadmin|システム", "2|bob\u274C2|Bob", "3|bob\u274C3|Robert",
                          "4|\u274C4|Empty", "5|\u274C5|Null", "6|\u274C6|Blank"));
  EXPECT_EQ(Value(c, "SELECT user_id FROM Reservations"), "3");
  EXPECT_EQ(Value(c, "SELECT user_id FROM Attendance"), "2");
  // The references still hold: the user with a reservation cannot go.
  EXPECT_THROW(c.Exec("DELETE FROM Users WHERE user_id = 3"), EDatabaseError);
}

TEST(DBCheckTest, AttendanceAt70IsNumberedByBoardInDisplayOrder) {
  TempDir dir;
  auto options = FileIn(dir);
  BuildFile(options, 70, R"(
    INSERT INTO Users (user_account, user_name) VALUES ('a', 'A'), ('b', 'B'), ('c', 'C'), ('d', 'D'), ('e', 'E');
    UPDATE Users SET view_no = 5 WHERE user_account = 'a';
    UPDATE Users SET view_no = 2 WHERE user_account = 'b';
    UPDATE Users SET view_no = 9 WHERE user_account = 'c';
    INSERT INTO Inoutboards (board_name) VALUES ('Second');
    INSERT INTO Attendance (user_id, board_id) VALUES (2, 1), (3, 1), (4, 1), (5, 2), (6, NULL);)");
  TRecordingLog log;
  ASSERT_TRUE(CheckSchema(log, options));
  EXPECT_THAT(log.lines, ElementsAre("DB Version 0.7.0", "DB Update.", "DB Version 0.7.1"));

  TConnection c(options);
  EXPECT_THAT(Rows(c, "SELECT user_id, board_id, view_no FROM Attendance ORDER BY user_id"),
              ElementsAre("2|1|2", "3|1|1", "4|1|3", "5|2|1", "6|<null>|1"));
}

// ---- refusals leave the file as it was ---------------------------------------------

struct TRefusalCase {
  const char* name;
  std::function<void(const TStoreOptions&)> build;
  std::vector<std::string> lines;
};

void PrintTo(const TRefusalCase& c, std::ostream* os) {
  *os << c.name;
}

class DBCheckRefusalTest : public ::testing::TestWithParam<TRefusalCase> {};

TEST_P(DBCheckRefusalTest, ReturnsFalseLogsWhyAndLeavesTheFileUntouched) {
  TempDir dir;
  auto options = FileIn(dir);
  GetParam().build(options);
  const std::string before = FileBytes(options.path);
  ASSERT_FALSE(before.empty());

  TRecordingLog log;
  EXPECT_FALSE(CheckSchema(log, options));
  EXPECT_THAT(log.lines, ElementsAreArray(GetParam().lines));
  EXPECT_TRUE(FileBytes(options.path) == before);
  EXPECT_FALSE(std::filesystem::exists(options.path + "-journal"));
}

INSTANTIATE_TEST_SUITE_P(
    Files, DBCheckRefusalTest,
    ::testing::Values(TRefusalCase{"RecordsDisagree",
                                   [](const TStoreOptions& o) {
                                     BuildFile(o, 31, R"(
                       UPDATE Config SET value = '30' WHERE item = 'DB Version';)");
                                   },
                                   {"DB Version 30 is Unknown."}},
                      TRefusalCase{"BeyondTheCurrentVersion",
                                   [](const TStoreOptions& o) {
                                     BuildFile(o, 71, R"(
                       UPDATE Config SET value = '72' WHERE item = 'DB Version';
                       PRAGMA user_version = 72;)");
                                   },
                                   {"DB Check Error!!"}},
                      TRefusalCase{
                          "Version10WithoutAnOldTrigger",
                          [](const TStoreOptions& o) {
                            BuildVersion10File(o, "DROP TRIGGER Schedules_trigger;");
                          },
                          {"DB Version 0.1.0", "DB Update.", "DB Rename Old trigger not found."}},
                      // A scripted step whose first statement fails commits nothing, not
                      // even its later "DB Version" update.
                      TRefusalCase{"Step050MeetsAnExistingColumn",
                                   [](const TStoreOptions& o) {
                                     BuildFile(o, 42,
                                               "ALTER TABLE Whereabouts ADD optGroup INTEGER;");
                                   },
                                   {"DB Version 0.4.2", "DB Update.", "DB Check Error!!"}},
                      // Appending the cross mark and the id to the shared account "bob"
                      // collides with an account that already reads "bob❌3".
                      TRefusalCase{"Step060MeetsACollidingAccount",
                                   [](const TStoreOptions& o) {
                                     BuildFile(o, 50, R"(
                       INSERT INTO Users (user_account, user_name) VALUES
                         ('bob', 'Bob'), ('bob', 'Robert'), ('bob❌3', 'Other');)");
                                   },
                                   {"DB Version 0.5.0", "DB Update.", "DB Check Error!!"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DBCheckTest, FailedStep030KeepsWhatRanAndIsUnknownNextTime) {
  TempDir dir;
  auto options = FileIn(dir);
  // Board 1 is taken, so step 030's insert of its first board fails.
  BuildFile(options, 20, R"(
    CREATE TABLE "Inoutboards" ("board_id" INTEGER, "board_name" TEXT NOT NULL UNIQUE,
      "disable" INTEGER NOT NULL DEFAULT 0, "create_datetime" TEXT, "modified_datetime" TEXT,
      "view_no" INTEGER, PRIMARY KEY("board_id" AUTOINCREMENT));
    INSERT INTO Inoutboards (board_id, board_name) VALUES (1, 'Taken');)");
  TRecordingLog log;
  EXPECT_FALSE(CheckSchema(log, options));
  EXPECT_THAT(log.lines, ElementsAre("DB Version 0.2.0", "DB Update.", "DB Check Error!!"));
  {
    TConnection c(options);
    EXPECT_EQ(c.QueryInt("PRAGMA user_version"), 0);
    EXPECT_EQ(Value(c, "SELECT value FROM Config WHERE item = 'DB Version'"), "30");
    EXPECT_EQ(Value(c, "SELECT count(*) FROM Whereabouts"), "11");
  }
  TRecordingLog again;
  EXPECT_FALSE(CheckSchema(again, options));
  EXPECT_THAT(again.lines, ElementsAre("DB Version 30 is Unknown."));
}

TEST(DBCheckTest, Step060SwitchesForeignKeysBackOnWhateverItsOutcome) {
  TempDir dir;
  for (const char* accounts :
       {"('x', 'X')", "('bob', 'Bob'), ('bob', 'Robert'), ('bob❌3', 'Other')"}) {
    SCOPED_TRACE(accounts);
    std::filesystem::remove_all(dir.Path() / "data");
    auto options = FileIn(dir);
    BuildFile(options, 50,
              std::string("INSERT INTO Users (user_account, user_name) VALUES ") + accounts);
    TDBCheckModule module(options);
    const int expected = std::string(accounts).find("bob") == std::string::npos ? 60 : 0;
    EXPECT_EQ(module.UpdateVer060(), expected);
    EXPECT_EQ(module.Connection().QueryInt("PRAGMA foreign_keys"), 1);
    EXPECT_EQ(module.Connection().QueryInt("PRAGMA user_version"), expected == 60 ? 60 : 50);
  }
}

// ---- errors that are not the check's own escape to the caller ---------------------

TEST(DBCheckTest, ErrorsOutsideTheStepsEscape) {
  TempDir dir;
  TRecordingLog log;

  TStoreOptions foreign{dir / "foreign/Kavreno.db"};
  std::filesystem::create_directories(dir.Path() / "foreign");
  TConnection(foreign).Exec("CREATE TABLE Notes (text TEXT);");
  EXPECT_THROW(CheckSchema(log, foreign), EDatabaseError) << "no Config table";

  TStoreOptions noRow{dir / "norow/Kavreno.db"};
  BuildFile(noRow, 31, "DELETE FROM Config WHERE item = 'DB Version';");
  EXPECT_THROW(CheckSchema(log, noRow), EDatabaseError) << "no DB Version row";

  TStoreOptions notNumber{dir / "nan/Kavreno.db"};
  BuildFile(notNumber, 31, "UPDATE Config SET value = '31a' WHERE item = 'DB Version';");
  EXPECT_THROW(CheckSchema(log, notNumber), EConvertError) << "DB Version not a number";

  std::ofstream(dir / "plain") << "a file, not a folder";
  TStoreOptions blocked{dir / "plain/data/Kavreno.db"};
  EXPECT_THROW(CheckSchema(log, blocked), std::filesystem::filesystem_error);

  EXPECT_THAT(log.lines, IsEmpty());
}

// ---- the triggers of version 71 -----------------------------------------------------

class DBCheckTriggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TRecordingLog log;
    ASSERT_TRUE(CheckSchema(log, options));
  }
  TempDir dir;
  TStoreOptions options = FileIn(dir);
  TConnection c{options};
};

TEST_F(DBCheckTriggerTest, EveryChangeStampsItsTableInMilliseconds) {
  struct TCase {
    const char* table;
    const char* insert;
    const char* update;
    const char* erase;
  };
  const TCase cases[] = {
      {"Attendance", "INSERT INTO Attendance (user_id, board_id) VALUES (1, 1)",
       "UPDATE Attendance SET description = 'x'", "DELETE FROM Attendance"},
      {"Reservations",
       "INSERT INTO Reservations (table_id, item_id, user_id, start_datetime, end_datetime, "
       "reservation_desc) VALUES (1, 1, 1, '2030-01-01', '2030-01-02', 'r')",
       "UPDATE Reservations SET reservation_desc = 's'", "DELETE FROM Reservations"},
      {"Users", "INSERT INTO Users (user_account, user_name) VALUES ('u', 'U')",
       "UPDATE Users SET user_desc = 'd' WHERE user_account = 'u'",
       "DELETE FROM Users WHERE user_account = 'u'"},
      {"Inoutboards", "INSERT INTO Inoutboards (board_name) VALUES ('B')",
       "UPDATE Inoutboards SET disable = 1 WHERE board_name = 'B'",
       "DELETE FROM Inoutboards WHERE board_name = 'B'"},
      {"Whereabouts", "INSERT INTO Whereabouts (whereabouts) VALUES ('W')",
       "UPDATE Whereabouts SET optGroup = 1 WHERE whereabouts = 'W'",
       "DELETE FROM Whereabouts WHERE whereabouts = 'W'"},
      {"Calendar", "INSERT INTO Calendar VALUES ('2030-01-01', 'sh')",
       "UPDATE Calendar SET calendar_type = 'x' WHERE calendar_date = '2030-01-01'",
       "DELETE FROM Calendar WHERE calendar_date = '2030-01-01'"},
      {"Items", "INSERT INTO Items (table_id, item_name) VALUES (1, 'I')",
       "UPDATE Items SET item_desc = 'd' WHERE item_name = 'I'",
       "DELETE FROM Items WHERE item_name = 'I'"},
      {"ReservationTables", "INSERT INTO ReservationTables (table_name) VALUES ('T')",
       "UPDATE ReservationTables SET table_uri = 'u' WHERE table_name = 'T'",
       "DELETE FROM ReservationTables WHERE table_name = 'T'"},
      {"CoHosts", "INSERT INTO CoHosts (host_name, host_host, host_port) VALUES ('h', 'host', 80)",
       "UPDATE CoHosts SET host_port = 81", "DELETE FROM CoHosts"},
      {"Config", "INSERT INTO Config (item, value) VALUES ('k', 'v')",
       "UPDATE Config SET value = 'w' WHERE item = 'k'", "DELETE FROM Config WHERE item = 'k'"},
  };
  for (const auto& t : cases) {
    for (const char* sql : {t.insert, t.update, t.erase}) {
      SCOPED_TRACE(sql);
      c.Exec(std::string(R"(UPDATE LastModified SET modified = 'untouched' WHERE "table" = ')") +
             t.table + "'");
      c.Exec(sql);
      ASSERT_EQ(c.Changes(), 1);
      EXPECT_TRUE(std::regex_match(
          Value(c, std::string(R"(SELECT modified FROM LastModified WHERE "table" = ')") + t.table +
                       "'"),
          StampInMilliseconds));
    }
  }
}

TEST_F(DBCheckTriggerTest, InsertedRowsSortLast) {
  struct TCase {
    const char* table;
    const char* key;
    const char* insert;
  };
  const TCase cases[] = {
      {"Users", "user_id", "INSERT INTO Users (user_account, user_name) VALUES ('u', 'U')"},
      {"ReservationTables", "table_id", "INSERT INTO ReservationTables (table_name) VALUES ('T')"},
      {"Items", "item_id", "INSERT INTO Items (table_id, item_name) VALUES (1, 'I')"},
      {"Inoutboards", "board_id", "INSERT INTO Inoutboards (board_name) VALUES ('B')"},
      {"Whereabouts", "whereabouts_id", "INSERT INTO Whereabouts (whereabouts) VALUES ('W')"},
      {"CoHosts", "host_id",
       "INSERT INTO CoHosts (host_name, host_host, host_port) VALUES ('h', 'host', 80)"},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(t.table);
    c.Exec(t.insert);
    EXPECT_EQ(Value(c, std::string("SELECT ") + t.key + ", view_no FROM " + t.table +
                           " WHERE rowid = last_insert_rowid()"),
              Value(c, "SELECT last_insert_rowid() || '|' || last_insert_rowid()"));
  }
}

TEST_F(DBCheckTriggerTest, ModificationTimeMovesOnlyForTheListedColumns) {
  c.Exec(R"(
    INSERT INTO Reservations (table_id, item_id, user_id, start_datetime, end_datetime, reservation_desc)
      VALUES (1, 1, 1, '2030-01-01', '2030-01-02', 'r');
    INSERT INTO CoHosts (host_name, host_host, host_port) VALUES ('h', 'host', 80);)");
  struct TCase {
    const char* table;
    const char* key;
    std::vector<const char*> firing;
    const char* quiet;  // a column whose assignment leaves the time alone
  };
  const TCase cases[] = {
      {"Users",
       "user_id",
       {"user_account", "user_name", "user_ruby", "user_desc", "disable", "user_prefix",
        "user_suffix"},
       "view_no"},
      {"ReservationTables",
       "table_id",
       {"table_name", "table_desc", "table_custom", "table_uri", "item_bulk", "duration_days",
        "disable"},
       "view_no"},
      {"Items", "item_id", {"item_name", "item_desc", "disable"}, "view_no"},
      {"Reservations",
       "reservation_id",
       {"item_id", "user_id", "start_datetime", "end_datetime", "reservation_desc", "disable"},
       "bulk_id"},
      {"Inoutboards", "board_id", {"board_name", "disable"}, "view_no"},
      {"CoHosts", "host_id", {"host_name", "host_host", "host_port", "disable"}, "view_no"},
  };
  for (const auto& t : cases) {
    const std::string table = t.table, key = t.key;
    auto assignAndRead = [&](const std::string& column) {
      c.Exec("UPDATE " + table + " SET modified_datetime = NULL");
      c.Exec("UPDATE " + table + " SET " + column + " = " + column + " WHERE " + key + " = 1");
      return Value(c, "SELECT modified_datetime FROM " + table + " WHERE " + key + " = 1");
    };
    for (const char* column : t.firing) {
      SCOPED_TRACE(table + "." + column);
      EXPECT_TRUE(std::regex_match(assignAndRead(column), StampInSeconds));
    }
    SCOPED_TRACE(table + "." + t.quiet);
    EXPECT_EQ(assignAndRead(t.quiet), "<null>");
  }
}

TEST_F(DBCheckTriggerTest, AttendanceRowsJoinTheEndOfTheirBoard) {
  c.Exec(R"(
    INSERT INTO Users (user_account, user_name) VALUES ('a', 'A'), ('b', 'B'), ('c', 'C');
    INSERT INTO Inoutboards (board_name) VALUES ('Second');
    INSERT INTO Attendance (user_id, board_id) VALUES (1, 1);
    INSERT INTO Attendance (user_id, board_id) VALUES (2, 1);)");
  // No row of the board holds a number yet.
  EXPECT_THAT(Rows(c, "SELECT user_id, view_no FROM Attendance ORDER BY user_id"),
              ElementsAre("1|<null>", "2|<null>"));

  c.Exec("UPDATE Attendance SET view_no = user_id");
  c.Exec("INSERT INTO Attendance (user_id, board_id) VALUES (3, 1)");
  EXPECT_EQ(Value(c, "SELECT view_no FROM Attendance WHERE user_id = 3"), "3");

  // Assigning the board it is already on moves the user to the end.
  c.Exec("UPDATE Attendance SET board_id = 1 WHERE user_id = 1");
  EXPECT_EQ(Value(c, "SELECT view_no FROM Attendance WHERE user_id = 1"), "4");
  // Moving to an empty board, or to none, leaves no number.
  c.Exec("UPDATE Attendance SET board_id = 2 WHERE user_id = 2");
  c.Exec("UPDATE Attendance SET board_id = NULL WHERE user_id = 3");
  c.Exec("INSERT INTO Attendance (user_id, board_id) VALUES (4, NULL)");
  EXPECT_THAT(Rows(c, "SELECT user_id, board_id, view_no FROM Attendance ORDER BY user_id"),
              ElementsAre("1|1|4", "2|2|<null>", "3|<null>|<null>", "4|<null>|<null>"));
}

TEST_F(DBCheckTriggerTest, ChecksGuardCalendarDatesAndDurations) {
  struct TCase {
    const char* sql;
    bool accepted;
  };
  const TCase cases[] = {
      {"INSERT INTO Calendar VALUES ('2030-05-06', 'sh')", true},
      {"INSERT INTO Calendar VALUES ('2030-5-6', 'sh')", false},
      {"INSERT INTO Calendar VALUES ('2030/05/07', 'sh')", false},
      {"UPDATE ReservationTables SET duration_days = 0", true},
      {"UPDATE ReservationTables SET duration_days = 365", true},
      {"UPDATE ReservationTables SET duration_days = NULL", true},
      {"UPDATE ReservationTables SET duration_days = 366", false},
      {"UPDATE ReservationTables SET duration_days = -1", false},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(t.sql);
    try {
      c.Exec(t.sql);
      EXPECT_TRUE(t.accepted);
    } catch (const EDatabaseError& e) {
      EXPECT_FALSE(t.accepted);
      EXPECT_EQ(e.Code(), SQLITE_CONSTRAINT);
    }
  }
}

}  // namespace
}  // namespace kavreno
