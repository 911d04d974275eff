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

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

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
// journal mode to DELETE, creates its table and indexes when missing,
// registers the functions history_client() and history_account() (reading
// *request, which must outlive the connection) and creates the TEMP triggers
// on each recorded table that the database has. Throws EDatabaseError.
void AttachHistory(sqlite3* db, const std::filesystem::path& database,
                   const THistoryRequest* request);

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
