#pragma once
// The history of changes: a second SQLite file beside the database
// (data/Kavreno.db -> data/Kavreno-history.db) that holds one record per row
// inserted, changed or deleted in the tables the requests change. The
// database file itself gains nothing: no table, trigger or index.
//
// How a record is written: every connection that serves requests attaches
// the history file as "history" when it opens and creates TEMP triggers (they
// live only in that connection) on the tables of the database. A trigger runs
// inside the statement that makes the change, so the change and its record
// belong to one transaction, and SQLite commits the two files atomically (a
// super-journal; both files use the rollback journal, mode DELETE): after a
// crash either both are there or neither.
//
// Who made the change: the client's address and the account the pages
// declare reach the triggers through two SQL functions registered on the
// connection, which read the connection's THistoryRequest.
//
// The file also keeps since when each person's in/out status holds
// (AttendanceSince, written by store/DataBaseBoardDay.cpp's triggers), and
// which database file, at which point, it belongs to: MainFile holds a copy
// of the database's LastModified rows, the stamps (to the millisecond) that
// the database's own triggers set on every change of each table. A TEMP
// trigger on LastModified keeps the copy current within the transaction of
// each change, so the two agree exactly while they are used together. They
// differ when the database went back (restored without its history), went on
// without this file, or is another office's; the start check then moves the
// file aside and begins a new one, so records of two databases never mix.

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

#include "base/LogTarget.h"

struct sqlite3;

namespace kavreno {

// The request a connection serves now; empty values when none (the schema
// check, the retention, a test): the record then names no one.
struct THistoryRequest {
  std::string clientAddress;
  std::string account;
};

// The history file of a database file: the same folder, the file's stem with
// "-history.db" ("data/Kavreno.db" -> "data/Kavreno-history.db").
std::filesystem::path HistoryPathFor(const std::filesystem::path& database);

// Attaches the history file (created when missing) as "history", sets its
// journal mode to DELETE, creates its tables and indexes when missing and the
// TEMP trigger that keeps MainFile current. With a request, also registers
// the functions history_client() and history_account() (reading *request,
// which must outlive the connection) and creates the TEMP triggers that
// record each recorded table that the database has; without one (a
// connection that only keeps the board's times) nothing is recorded. Throws
// EDatabaseError.
void AttachHistory(sqlite3* db, const std::filesystem::path& database,
                   const THistoryRequest* request);

// Whether the history file attached as "history" on db belongs to the
// database (main) at its present point: Matches when MainFile equals the
// database's LastModified rows; Unbound when MainFile is empty (a new file,
// or one written before files were bound); Differs otherwise, with reason
// naming the first table whose stamps disagree. Throws EDatabaseError.
enum class THistoryBinding { Matches, Unbound, Differs };
THistoryBinding CheckHistoryBinding(sqlite3* db, std::string* reason = nullptr);

// The start check of the history file of database (after the schema check):
// a file that does not belong to the database is moved into a dated folder
// beside it (store/Backup.h, MoveFilesAside) with a log line, and a new one
// begun; the board's times of an earlier side file (stem + "-board.db") are
// read into it once and that file renamed to "-board.db.read"; then the file
// is written (MainFile set from the database, in a write transaction), so a
// file the server cannot write is found here rather than by every request.
// Throws EHistoryFileError, whose message names the file and the fix, when
// the file cannot be opened, moved aside or written.
class EHistoryFileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
void CheckHistoryFile(const std::filesystem::path& database, TLogTarget& log);

// The recorded tables: the table's name in the database, the resource's name
// in records and in the API, and the column whose value is the record's id.
struct THistoryTable {
  std::string_view table, resource, key;
};
inline constexpr THistoryTable kHistoryTables[] = {
    {"Reservations", "reservations", "reservation_id"},
    {"Attendance", "attendance", "user_id"},
    {"Users", "users", "user_id"},
    {"ReservationTables", "tables", "table_id"},
    {"Items", "items", "item_id"},
    {"Inoutboards", "inoutboards", "board_id"},
    {"Whereabouts", "whereabouts", "whereabouts_id"},
    {"CoHosts", "co_hosts", "host_id"},
    {"Calendar", "calendar", "calendar_date"},
    {"Config", "configuration", "item"},
};

}  // namespace kavreno
