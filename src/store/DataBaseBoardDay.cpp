// The in/out board through the day: since when each person's clock status
// holds, and the end-of-day reset.
//
// The main file has no modification time per attendance row, and its schema
// stays as it is. The time is kept in the history file beside it
// (Kavreno-history.db beside Kavreno.db, table AttendanceSince), which every
// data module's connection attaches, so that one side file is backed up,
// restored and checked with the database. Temporary triggers, which live only
// on the connection that made them and so leave the main file's schema alone,
// write it in the same transaction as the change: a row placed on a board, or
// whose clock status changes, gets the current local time. Whereabouts and
// notes do not move it.

#include <sqlite3.h>

#include <filesystem>

#include "store/DataBase.h"

namespace kavreno {

namespace {

// The schema version whose Attendance table the triggers are made for; an
// older file gets them once the schema check has brought it up to date and a
// connection opens again.
constexpr int64_t kBoardSchemaVersion = 71;

// A connection that cannot have the history file keeps its times in a
// temporary database of its own.
constexpr const char* kTemporaryBoard =
    "ATTACH DATABASE '' AS board; CREATE TABLE IF NOT EXISTS board.AttendanceSince(user_id "
    "INTEGER PRIMARY KEY, since TEXT NOT NULL);";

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

// Runs while the connection opens, perhaps inside a writer's turn of the
// write queue: plain Exec only, no statement that would queue again. A
// connection that records the history has the file attached already; one
// that does not attaches it for the times only (store/History.h).
void AttachBoardFile(TConnection& connection) {
  const TStoreOptions& options = connection.Options();
  if (!options.recordHistory) {
    bool attached = false;
    if (IsFileDatabase(options.path)) {
      try {
        AttachHistory(connection.Handle(), options.path, nullptr);
        attached = true;
      } catch (const EDatabaseError& e) {
        // Busy: the open fails and the next request tries again.
        if (e.Code() == SQLITE_BUSY || e.Code() == SQLITE_LOCKED) throw;
        try {
          connection.Exec("DETACH DATABASE history;");
        } catch (const EDatabaseError&) {
        }
      }
    }
    if (!attached) connection.Exec(kTemporaryBoard);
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
