// The in/out board through the day: since when each person's clock status
// holds, and the end-of-day reset.
//
// The main file has no modification time per attendance row, and its schema
// stays as it is. The time is kept in a side file beside it
// (Kavreno-board.db beside Kavreno.db), attached to every data module's
// connection as "board". Temporary triggers, which live only on the
// connection that made them and so leave the main file's schema alone, write
// it in the same transaction as the change: a row placed on a board, or whose
// clock status changes, gets the current local time. Whereabouts and notes do
// not move it.

#include <sqlite3.h>

#include <filesystem>

#include "store/DataBase.h"

namespace kavreno {

namespace {

// The schema version whose Attendance table the triggers are made for; an
// older file gets them once the schema check has brought it up to date and a
// connection opens again.
constexpr int64_t kBoardSchemaVersion = 71;

constexpr const char* kBoardTable =
    "CREATE TABLE IF NOT EXISTS board.AttendanceSince(user_id INTEGER PRIMARY KEY, since TEXT "
    "NOT NULL);";

// The same local time form as the last-modified stamps.
#define KAVRENO_NOW_TEXT "datetime('now', 'localtime') || '.' || substr(strftime('%f','now'),4)"

constexpr const char* kBoardTriggers =
    "CREATE TEMP TRIGGER IF NOT EXISTS AttendanceSince_INSERT AFTER INSERT ON main.Attendance "
    "BEGIN INSERT INTO AttendanceSince(user_id, since) VALUES(NEW.user_id, " KAVRENO_NOW_TEXT
    ") ON CONFLICT(user_id) DO UPDATE SET since = excluded.since; END;"
    "CREATE TEMP TRIGGER IF NOT EXISTS AttendanceSince_UPDATE AFTER UPDATE OF clock_status ON "
    "main.Attendance WHEN OLD.clock_status IS NOT NEW.clock_status "
    "BEGIN INSERT INTO AttendanceSince(user_id, since) VALUES(NEW.user_id, " KAVRENO_NOW_TEXT
    ") ON CONFLICT(user_id) DO UPDATE SET since = excluded.since; END;"
    "CREATE TEMP TRIGGER IF NOT EXISTS AttendanceSince_DELETE AFTER DELETE ON main.Attendance "
    "BEGIN DELETE FROM AttendanceSince WHERE user_id = OLD.user_id; END;";

#undef KAVRENO_NOW_TEXT

constexpr const char* kResetStatus =
    "UPDATE Attendance SET clock_status = :OUT WHERE clock_status <> :OUT;";
constexpr const char* kResetNotes =
    "UPDATE Attendance SET whereabouts = '', description = '' WHERE COALESCE(whereabouts, '') <> "
    "'' "
    "OR COALESCE(description, '') <> '';";

bool IsFileDatabase(const std::string& path) {
  return !path.empty() && path != ":memory:" && !path.starts_with("file:");
}

std::string AttachText(const std::string& file) {
  std::string quoted;
  for (char c : file) quoted += c == '\'' ? std::string("''") : std::string(1, c);
  return "ATTACH DATABASE '" + quoted + "' AS board;";
}

// Runs while the connection opens, perhaps inside a writer's turn of the
// write queue: plain Exec only, no statement that would queue again.
void AttachBoardFile(TConnection& connection) {
  const std::string& path = connection.Options().path;
  std::string side;  // "": a temporary database of this connection
  if (IsFileDatabase(path)) {
    std::filesystem::path main(path);
    side = (main.parent_path() / (main.stem().string() + "-board.db")).string();
  }
  try {
    connection.Exec(AttachText(side));
    connection.Exec(kBoardTable);
  } catch (const EDatabaseError& e) {
    // Busy: the open fails and the next request tries again.
    if (e.Code() == SQLITE_BUSY || e.Code() == SQLITE_LOCKED) throw;
    // A side file that cannot be opened or is no database must not take the
    // boards with it: the times are then kept for this connection only.
    try {
      connection.Exec("DETACH DATABASE board;");
    } catch (const EDatabaseError&) {
    }
    connection.Exec(AttachText(""));
    connection.Exec(kBoardTable);
  }
  const bool current = connection.QueryInt("PRAGMA main.user_version") >= kBoardSchemaVersion &&
                       connection.QueryInt(
                           "SELECT COUNT(*) FROM main.sqlite_master WHERE "
                           "type = 'table' AND name = 'Attendance'") == 1;
  if (current) connection.Exec(kBoardTriggers);
}

}  // namespace

TStoreOptions TDataBaseModule::WithBoardFile(TStoreOptions options) {
  if (!options.onOpen) options.onOpen = AttachBoardFile;
  return options;
}

int TDataBaseModule::AttendanceReset(int OutStatus, TAttendanceResetCount& Count) {
  Count = {};
  try {
    TTransaction transaction(FConnection, true);
    TStatement status(FConnection, kResetStatus);
    status.BindInt("OUT", OutStatus);
    Count.statuses = status.Execute();
    TStatement notes(FConnection, kResetNotes);
    Count.notes = notes.Execute();
    transaction.Commit();
    return 204;
  } catch (...) {
    Count = {};
    return FailureStatus();
  }
}

}  // namespace kavreno
