#pragma once
// TDataBaseModule: the only place where SQL runs while requests are served.
// Every operation returns an HTTP status code (200 read, 201 insert, 204
// update/reorder/delete, 400 unusable body, 404 nothing changed, 409 database
// refused, 500 other failure, 503 busy/locked/lost) and fills strJSON for reads.
// Escaping instead of a status (as EApplicationError): failures of the
// *LastModified reads, and a write body that is malformed before its array
// member (EJSONParseError).
//
// One instance per web module; not thread-safe (one request at a time).
// Owns its connection and its prepared statements. Each resource adds its
// operations in store/DataBase<Resource>.cpp, declared in its section below.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/DateTime.h"
#include "base/JSONPack.h"
#include "store/BodyReader.h"
#include "store/SQLite.h"

namespace kavreno {

// A column of a listing written in a form of its own instead of its stored
// value as is: writes the value of column col of the current row.
using TColumnWriter = std::function<void(TJSONWriterPack& writer, TStatement& query, int col)>;
struct TColumnForm {
  std::string_view column;  // its name in the select list
  TColumnWriter write;
};
// The column's text, NULL as "" (whatever the stored type).
void WriteColumnText(TJSONWriterPack& writer, TStatement& query, int col);

// How QueryToJSON writes a listing beyond its defaults.
struct TListingForm {
  std::span<const TColumnForm> columns = {};
  size_t reserve = 0;          // bytes the text is expected to reach
  size_t* rowCount = nullptr;  // set to the rows written, when given
};

// Where the relay finds a co-host: a host name or IPv4 address, and a port.
struct TCoHostAddress {
  std::string host;
  uint16_t port = 0;
};

class TDataBaseModule {
 public:
  explicit TDataBaseModule(TStoreOptions options = {});
  ~TDataBaseModule();
  TDataBaseModule(const TDataBaseModule&) = delete;
  TDataBaseModule& operator=(const TDataBaseModule&) = delete;

  TConnection& DatabaseConnection() { return FConnection; }

  // Reads kept for the next request with the same key (its path and query)
  // for as long as the database files hold what they read: the stamp, the
  // ETag made from it, and the answer when it may be given again (see
  // TReadChoice::reusable in web/Endpoint.h). Kept under the change counters
  // of the files the read transaction read (TConnection::ReadFileCounters),
  // so a commit of any connection or process to one of them ends them at
  // once. The last kKeptReads keys are kept, at most 1 MiB of answers; a
  // larger answer is kept without its text.
  struct TKeptRead {
    std::string key;
    TFileCounters counters;
    TDateTime stamp{};
    std::string etag;
    std::optional<std::string> answer;
  };
  // Outside a transaction: the read kept under key, when none of its files
  // has changed since it was kept; null otherwise (also when nothing is kept
  // under key: then no header is read).
  const TKeptRead* RecallRead(std::string_view key);
  // Inside the read transaction that read it, its locks still held. Keeps
  // nothing when the counters cannot be read.
  void KeepRead(std::string key, TDateTime stamp, std::string etag,
                std::optional<std::string> answer);

  // Why the last operation refused its request, when it says more than its
  // status (e.g. which member of a co-host is unusable); "" otherwise. Taking
  // it clears it.
  std::string TakeProblemDetail() { return std::exchange(FProblemDetail, {}); }
  // For an endpoint that refuses a request before any operation runs.
  void SetProblemDetail(std::string detail) { FProblemDetail = std::move(detail); }

  // ---- Configuration -------------------------------------------------------
  // items: names separated by commas, each trimmed. 200 with {"config":[...]}
  // ({"item","value"} strings, NULL value as ""); 400 when items is empty, or
  // the rows found are not exactly one per name (unknown, empty or repeated).
  [[nodiscard]] int ConfigGet(std::string_view items, std::string& strJSON);
  // At most kConfigNamesMax names (more: 400, before any is looked at).
  static constexpr size_t kConfigNamesMax = 64;
  // Batch update of "config" elements {item, value}: 204, 404 none changed, 400.
  // 403 (nothing changed) when an element names "DB Version" (any letter
  // case): the schema version is the schema check's alone.
  [[nodiscard]] int ConfigPut(std::string_view strJSON);
  TDateTime ConfigLastModified();

  // ---- Reservation tables ----------------------------------------------------
  // Listings {"tables":[{table_id, table_name, table_custom, table_uri,
  // table_desc, item_name, item_bulk, duration_days}, ...]} in display order:
  // the tables in use; the one table in use with that id (an empty array for a
  // disabled or unknown id); every table, each with its "disable" member.
  // 200 (also empty), or the failure status.
  [[nodiscard]] int ReservationTablesGet(std::string& strJSON);
  [[nodiscard]] int ReservationTableGet(int tableId, std::string& strJSON);
  [[nodiscard]] int ReservationTablesGetWithDisable(std::string& strJSON);
  // Creates one table per "tables" element (members matched without regard to
  // case; a missing one binds NULL): 201; 400 unusable body; 409 refused (no
  // table_name, duration_days outside 0..365). Nothing is stored unless 201.
  [[nodiscard]] int ReservationTablesPost(std::string_view strJSON);
  // Rewrites every column of the tables named by each element's table_id,
  // disable included: 204; 404 none matched; 400 unusable body; 409 refused
  // (no table_name or disable, duration_days out of range).
  [[nodiscard]] int ReservationTablesPut(std::string_view strJSON);
  // Display order of the ids in "tables": as ReorderRows.
  [[nodiscard]] int ReservationTablesPutOrder(std::string_view strJSON);
  // 204 deleted; 404 no such table; 409 items or reservations still refer to it.
  [[nodiscard]] int ReservationTablesErase(int tableId);
  TDateTime ReservationTablesLastModified();

  // ---- Items -----------------------------------------------------------------
  // Items always belong to the table tableId of the call. Member names of the
  // write bodies are compared exactly ("item_name", not "Item_Name").
  //
  // Listings {"items":[{item_id, item_name, item_desc}, ...]} of the table's
  // items in display order: those in use, or all with their "disable" member.
  // Whether the table itself is disabled is not looked at. 200 (also empty),
  // or the failure status.
  [[nodiscard]] int ItemsGet(int tableId, std::string& strJSON);
  [[nodiscard]] int ItemsGetWithDisable(int tableId, std::string& strJSON);
  // Creates one item on the table per "items" element {item_name, item_desc}
  // (text; a number is taken as its text): 201; 400 unusable body (no array,
  // empty, an element or a value that cannot be read); 409 refused (no
  // item_name, unknown table). Nothing is stored unless 201. Throws
  // EJSONParseError when the body breaks before its array.
  [[nodiscard]] int ItemsPost(int tableId, std::string_view strJSON);
  // Rewrites item_name, item_desc and disable of each element's item_id on
  // the table (item_id and disable JSON integers, else 400): 204 when any row
  // changed; 404 none (also an item of another table); 400 as ItemsPost; 409
  // refused (no item_name or disable). Nothing changes unless 204.
  [[nodiscard]] int ItemsPut(int tableId, std::string_view strJSON);
  // Display order of the ids in "Items" (any table's items): as ReorderRows.
  [[nodiscard]] int ItemsPutOrder(std::string_view strJSON);
  // 204 deleted; 404 no such item on that table; 409 reservations refer to it.
  [[nodiscard]] int ItemsErase(int tableId, int itemId);
  TDateTime ItemsLastModified();

  // ---- Reservations ----------------------------------------------------------
  // Date-times are local: stored as DateTimeToStoreText writes them, listed
  // as ISO 8601 with the local offset. Both listings answer
  // {"reservations":[{reservation_id, item_id, user_id, user_name,
  // reservation_desc, start_datetime, end_datetime, bulk_id}, ...]}.
  //
  // The enabled reservations of the table whose range touches startDateTime
  // to endDateTime (both bounds inclusive), by start. 200 (also empty);
  // 409/503 database errors; 500 a stored date-time that does not read.
  [[nodiscard]] int ReservationsGet(int tableId, std::string& strJSON, TDateTime startDateTime,
                                    TDateTime endDateTime);
  // Per item of the table, in item_id order: among its enabled reservations
  // that start at or before DateTime, the one with the greatest end (every
  // member from that row). Items without one are absent. Statuses as above.
  [[nodiscard]] int ReservationsGetLastUse(int tableId, std::string& strJSON, TDateTime dateTime);
  // Books the "reservations" elements {item_ids, user_id, start_datetime,
  // end_datetime, reservation_desc} in one transaction, one row per item id in
  // body order. The rows of an element with several ids form a bulk: their
  // bulk_id is the smallest of their reservation_ids; a single id gives
  // bulk_id 0. Every element names user_id and both date-times itself; the
  // description defaults to "". 201; 400 unusable body, an element without
  // user or range, nothing to book; 409 unknown table, item or user; 503 busy;
  // 500 otherwise. Nothing is stored unless 201. Throws EJSONParseError when
  // the body breaks before its array.
  [[nodiscard]] int ReservationsPost(int tableId, std::string_view strJSON);
  // One change: the elements together name reservation_id, user_id, both
  // date-times, optionally reservation_desc (the last element giving a member
  // wins) and item_ids (all elements' ids in order). A reservation of a bulk
  // rewrites the whole bulk, its k-th row (by reservation_id) taking the k-th
  // item id. 204; 404 no row changed (unknown id, another table); 400 unusable
  // body, empty array, no reservation_id, user or range; 500 a bulk given
  // another number of item ids; 409/503. Nothing changes unless 204.
  [[nodiscard]] int ReservationsPut(int tableId, std::string_view strJSON);
  // Deletes the reservation on the table, or, for a member of a bulk, the
  // whole bulk whatever the table. 204; 404 nothing deleted; 409/503/500
  // (rolled back).
  [[nodiscard]] int ReservationsErase(int tableId, int reservationId);
  TDateTime ReservationsLastModified();

  // Overlaps refused (the office's RejectOverlaps setting; off by default):
  // when on, ReservationsPost and ReservationsPut also answer 409, storing
  // nothing of their request, when a row they wrote overlaps another enabled
  // reservation of the same item (ends that touch do not overlap; the rows of
  // one bulk never conflict with each other). The check runs inside the
  // write's own transaction, so two writers cannot both take one slot. The
  // problem detail names the item and the other booking's range.
  void SetRejectOverlaps(bool on) { FRejectOverlaps = on; }

  // The calendar feed of a table (store/DataBaseReservationsFeed.cpp): its
  // enabled reservations that touch the range from local midnight 30 days
  // before today's date to the end of the date duration_days after it (365
  // days when the table's duration_days is 0), as an iCalendar text (RFC
  // 5545, CRLF lines folded at 75 octets): one VEVENT per reservation and one
  // per bulk naming all of its items. userId keeps only that user's events,
  // ItemId only the events that include that item. An event's UID is made
  // of what never changes in its stored row: "reservation-<reservation_id>-
  // <create time>@kavreno" ("bulk-<bulk_id>-..." for a bulk), the create
  // time as yyyymmddThhnnss of the stored local text (left out, with its
  // hyphen, when the row has none). A row whose start or end does not read
  // as a stored date-time is left out. 200; 404 no such table (disabled
  // tables count); 409/503/500.
  [[nodiscard]] int ReservationsFeedGet(int tableId, std::optional<int32_t> userId,
                                        std::optional<int32_t> itemId, TDateTime today,
                                        std::string& strICS);
  // One person's feed over every enabled table, each table over its own
  // range as above, the events in order of their start; an event's LOCATION
  // names its items and its table ("Room B (Meeting rooms)") and the calendar
  // is named after the person. itemId narrows as above. 200; 404 no such
  // user (disabled users count); 409/503/500.
  [[nodiscard]] int ReservationsPersonFeedGet(int32_t userId, std::optional<int32_t> itemId,
                                              TDateTime today, std::string& strICS);
  static constexpr int kFeedDaysBack = 30;
  static constexpr int kFeedDaysAheadDefault = 365;

  // ---- Users -----------------------------------------------------------------
  // Listings {"users":[...]} in display order: enabled users only, or with
  // disabled ones and their "disable" member. 200, or the failure status.
  [[nodiscard]] int UsersGet(std::string& strJSON);
  [[nodiscard]] int UsersGetWithDisable(std::string& strJSON);
  // The enabled user with that id or account (exact, case-sensitive), as an
  // array of one; an empty array when there is none. 200, or the failure status.
  [[nodiscard]] int UserGetFromId(int64_t userId, std::string& strJSON);
  [[nodiscard]] int UserGetFromAccount(std::string_view userAccount, std::string& strJSON);
  // Creates the "users" elements: 201; 400 unusable body; 409 a missing
  // account or name, or an account that is taken.
  [[nodiscard]] int UsersPost(std::string_view strJSON);
  // Changes the "users" elements by user_id, every column (a missing member
  // clears it): 204; 404 no such user; 400 unusable body; 409 refused.
  [[nodiscard]] int UsersPut(std::string_view strJSON);
  // Display order of the ids in "users": as ReorderRows.
  [[nodiscard]] int UsersPutOrder(std::string_view strJSON);
  // 204 deleted; 404 no such user; 409 still referenced (reservations, attendance).
  [[nodiscard]] int UsersErase(int64_t userId);
  TDateTime UsersLastModified();

  // ---- Calendar --------------------------------------------------------------
  // Dates are local dates; only their date part is used.
  // The special days from startDate to endDate (both inclusive) as
  // {"calendar":[{"date":"yyyy-mm-dd","type":"..."}]} in date order (a NULL
  // type as ""). 200, also for none; 409/503/500 on failure.
  [[nodiscard]] int CalendarGet(TDateTime startDate, TDateTime endDate, std::string& strJSON);
  // Replaces the special days from startDate to endDate (both inclusive) with
  // the days of the body's "calendar" array, in one transaction. Each element
  // takes "date" (ISO 8601; a bare date names that local date) and "type"
  // (text), both names exact. An empty array clears the range. Returns 204;
  // 400 when the array is missing or an element cannot be read (nothing
  // changed); 409 on a constraint failure (a missing or repeated date, a day
  // outside the range that already exists) and 503 when the database is busy
  // (both rolled back). Throws
  // EJSONParseError when the body is malformed before the array.
  [[nodiscard]] int CalendarPut(TDateTime startDate, TDateTime endDate, std::string_view strJSON);
  TDateTime CalendarLastModified();

  // ---- In/out boards and whereabouts -----------------------------------------
  // Two small ordered lists (store/DataBaseInoutboards.cpp). Listings in
  // display order: {"inoutboards":[{board_id, board_name}, ...]} of the
  // enabled boards, or of every board with its "disable" member; likewise
  // {"whereabouts":[{whereabouts_id, whereabouts, optGroup}, ...]}. 200 (also
  // empty), or the failure status.
  [[nodiscard]] int InoutboardsGet(std::string& strJSON);
  [[nodiscard]] int InoutboardsGetWithDisable(std::string& strJSON);
  // Creates one board per "inoutboards" element {board_name} (text whatever
  // its JSON type): 201; 400 unusable body; 409 refused (no name, a name that
  // exists). Throws EJSONParseError when the body breaks before its array.
  [[nodiscard]] int InoutboardsPost(std::string_view strJSON);
  // Rewrites board_name and disable of each element's board_id: 204; 404 none
  // matched; 400 unusable body; 409 refused (no name or disable, a name that
  // another board has). Nothing changes unless 204.
  [[nodiscard]] int InoutboardsPut(std::string_view strJSON);
  // Display order of the ids in "inoutboards": as ReorderRows.
  [[nodiscard]] int InoutboardsPutOrder(std::string_view strJSON);
  // 204 deleted; 404 no such board; 409 attendance rows still name it.
  [[nodiscard]] int InoutboardsErase(int boardId);
  TDateTime InoutboardsLastModified();

  [[nodiscard]] int WhereaboutsGet(std::string& strJSON);
  [[nodiscard]] int WhereaboutsGetWithDisable(std::string& strJSON);
  // Creates one entry per "whereabouts" element {whereabouts (text), optGroup}:
  // statuses as InoutboardsPost (409 also for a missing optGroup).
  [[nodiscard]] int WhereaboutsPost(std::string_view strJSON);
  // Rewrites whereabouts, disable and optGroup of each element's
  // whereabouts_id: statuses as InoutboardsPut. Attendance rows keep the text
  // they hold.
  [[nodiscard]] int WhereaboutsPut(std::string_view strJSON);
  // Display order of the ids in "whereabouts": as ReorderRows.
  [[nodiscard]] int WhereaboutsPutOrder(std::string_view strJSON);
  // 204 deleted; 404 no such entry. Nothing refers to an entry.
  [[nodiscard]] int WhereaboutsErase(int whereaboutsId);
  TDateTime WhereaboutsLastModified();

  // ---- Attendance ------------------------------------------------------------
  // One row per user placed on a board (store/DataBaseAttendance.cpp).
  // Listings {"attendance":[{user_id, board_id, clock_status, whereabouts,
  // description, user_prefix, user_name, user_ruby, user_suffix}, ...]} by
  // board position, then by position within the board: the rows whose user
  // and board are both enabled; or every row whose user and board exist, with
  // the user's "disable". The lookup gives that user's row, with "disable",
  // when user and board are enabled, else an empty array. 200 (also empty),
  // or the failure status.
  [[nodiscard]] int AttendanceGet(std::string& strJSON);
  [[nodiscard]] int AttendanceGetWithDisable(std::string& strJSON);
  [[nodiscard]] int AttendanceGetFromUserId(int userId, std::string& strJSON);
  // Places each "attendance" element's user_id on its board_id, or moves a
  // user who has a row already (status, whereabouts and description kept);
  // either way the row goes behind the board's other numbered rows. 201; 400
  // unusable body; 409 an unknown user or board. Throws EJSONParseError when
  // the body breaks before its array.
  [[nodiscard]] int AttendancePost(std::string_view strJSON);
  // Overwrites clock_status, whereabouts and description of each element's
  // user_id (a missing member writes NULL): 204 when a row matched; 404 none;
  // 400 unusable body; 409 no clock_status. Never creates a row or moves one.
  [[nodiscard]] int AttendancePut(std::string_view strJSON);
  // Positions of the user ids in "attendance": as ReorderRows (the ids are
  // not checked to share a board).
  [[nodiscard]] int AttendancePutOrder(std::string_view strJSON);
  // Takes the user off the boards: 204; 404 the user has no row.
  [[nodiscard]] int AttendanceErase(int userId);
  // The later of the "Attendance" and "Users" stamps, as UTC (the listing
  // shows users' names). Throws as ReadLastModified does.
  TDateTime AttendanceLastModified();

  // ---- The board through the day (store/DataBaseBoardDay.cpp) --------------
  // Every listing above also carries "since": when the row was placed on a
  // board or its clock_status last changed (ISO 8601 with the local offset),
  // or null when that happened before this was kept. Kept in a side file
  // beside the database (WithBoardFile), not in the main file's schema.
  //
  // The end-of-day reset, in one transaction: every row whose clock_status is
  // not OutStatus gets OutStatus, and every whereabouts and description is
  // cleared. 204 (Count says how many rows each step changed); 409/503/500
  // (nothing changed).
  struct TAttendanceResetCount {
    int64_t statuses = 0;
    int64_t notes = 0;
  };
  [[nodiscard]] int AttendanceReset(int OutStatus, TAttendanceResetCount& Count);
  // The options with the side file of the board's times attached on every
  // open (unless they name an onOpen of their own). The side file is the
  // database's name with "-board" added (data/Kavreno-board.db); a temporary
  // one for a database in memory, or when the file cannot be used.
  static TStoreOptions WithBoardFile(TStoreOptions options);

  // ---- Co-hosts --------------------------------------------------------------
  // Other servers of this kind (store/DataBaseCoHosts.cpp). Listings in
  // display order of every row (disable is never read):
  // {"co_hosts":[{host_id, host_name}, ...]}, or with host_host and host_port
  // too. 200 (also empty), or the failure status.
  [[nodiscard]] int CoHostsGetWithoutUrl(std::string& strJSON);
  [[nodiscard]] int CoHostsGet(std::string& strJSON);
  // Creates one co-host per "co_hosts" element {host_name, host_host (both
  // text whatever their JSON type), host_port}: 201; 400 unusable body, or a
  // host_host that is not a host name (letters, digits, hyphens, dots) or
  // IPv4 address, or a host_port that is not a JSON integer from 1 to 65535
  // (the problem detail names the member; nothing stored); 409 refused (a
  // missing member, a host_name that exists). Throws EJSONParseError when
  // the body breaks before its array.
  [[nodiscard]] int CoHostsPost(std::string_view strJSON);
  // Rewrites host_name, host_host and host_port of each element's host_id:
  // 204; 404 none matched; 400 unusable body or a member that fails the checks
  // of CoHostsPost; 409 refused (a missing member, a host_name that another
  // row has). Nothing changes unless 204.
  [[nodiscard]] int CoHostsPut(std::string_view strJSON);
  // Display order of the ids in "co_hosts": as ReorderRows.
  [[nodiscard]] int CoHostsPutOrder(std::string_view strJSON);
  // 204 deleted; 404 no such co-host.
  [[nodiscard]] int CoHostsErase(int hostId);
  TDateTime CoHostsLastModified();
  // The address of the co-host with that id: nullopt when there is none; port
  // 0 when its stored host_host or host_port would not pass the checks of
  // CoHostsPost (a row from an older file), so that it is never contacted.
  // Throws EDatabaseError.
  std::optional<TCoHostAddress> CoHostGetAddress(int hostId);
  // Some co-host has exactly this host_host (compared as text, letter case
  // and all) and this host_port. Throws EDatabaseError.
  bool CoHostsExists(std::string_view hostIP, int hostPort);

  // ---- History of changes (store/DataBaseHistory.cpp) ------------------------
  // Needs a connection with recordHistory (store/History.h).
  struct THistoryFilter {
    std::string resource;            // "" any; else one of kHistoryTables' resources
    std::optional<TValue> id;        // the record's id (with resource)
    std::optional<int64_t> userId;   // the before- or after-row names that user
    std::optional<TDateTime> start;  // local, inclusive
    std::optional<TDateTime> end;    // local, inclusive
    std::optional<int64_t> before;   // only records with a smaller history_id
    int limit = 100;
  };
  // {"history":[{history_id, changed_at (ISO 8601, local offset), resource, id,
  // operation ("insert", "update", "delete"), before, after (the row as a JSON
  // object, or null), client_address, account}, ...], "more": bool} newest
  // first, at most filter.limit records; "more" when older ones match too.
  // 200, or the failure status.
  [[nodiscard]] int HistoryGet(const THistoryFilter& filter, std::string& strJSON);
  // What the history holds, for its ETag: the newest and the oldest
  // history_id ("0-0" when empty). Throws EDatabaseError.
  std::string HistoryState();
  // Deletes the records changed before cutoff (local time). Returns how many.
  // Throws EDatabaseError.
  int64_t HistoryPrune(TDateTime cutoff);

 private:
  // Lets the tests of the shared routines call them (tests/support/DataBasePeer.h).
  static constexpr size_t kKeptReads = 8;
  static constexpr size_t kKeptAnswerBytes = 1024 * 1024;
  std::vector<TKeptRead> FKeptReads;  // the newest last
  uint64_t FKeptGeneration = 0;       // of the connection handle they were read on
  friend class TDataBaseModulePeer;

  // ---- shared routines (store/DataBase.cpp) --------------------------------
  // Writes are all-or-nothing: a batch or a reorder runs in one transaction of
  // its own (taken with the write lock up front), or inside the caller's
  // transaction when one is already open, and a failing row rolls back every
  // row before it.

  // Runs the prepared query (parameters already bound) and writes every row as
  // {arrayKey:[{column: value, ...}, ...]}, members in select-list order, named
  // as the columns: NULL as null, integers and reals as numbers, text exactly
  // as stored, except the columns form gives a writer of their own. 200 (also
  // for no rows), or the failure status (a column writer's exception too) with
  // out left empty. The query is reset afterwards. Every listing is written
  // here.
  [[nodiscard]] int QueryToJSON(TStatement& query, std::string_view arrayKey, std::string& out,
                                const TListingForm& form = {});
  // Reads the body's arrayKey array (store/BodyReader.h: one member per
  // parameter of the query, named as it, case-blind, typed by types) into one
  // parameter row per element and executes the batch: 201 (insert); 204 (update), or 404 when no
  // row changed. 400 for an unusable body (no member, not an array, empty array, an element that is
  // not an object or a bound member that is an array or object; nothing runs); 500 for a value that
  // does not convert to its fixed type; 409/503 for database errors. Throws EJSONParseError when
  // the body is malformed before the array member.
  [[nodiscard]] int BatchInsert(TStatement& query, std::string_view body, std::string_view arrayKey,
                                const TParamTypes& types = {});
  [[nodiscard]] int BatchUpdate(TStatement& query, std::string_view body, std::string_view arrayKey,
                                const TParamTypes& types = {});
  // Hands the listed ids' view_no values (NULL as 0) out again, ascending, in
  // the order of the body's arrayKey array of integers. 204; 400 body unusable
  // (also not JSON) or fewer than two ids; 500 unknown or repeated id; 404
  // nothing changed; failure statuses. Every failure leaves the rows unchanged.
  // tableName and keyColumn come from code, never from a request.
  [[nodiscard]] int ReorderRows(std::string_view tableName, std::string_view keyColumn,
                                std::string_view arrayKey, std::string_view body);
  // 204 deleted, 404 no such row, 409 still referenced, 503 busy.
  [[nodiscard]] int EraseRow(std::string_view tableName, std::string_view keyColumn, int64_t id);
  // The table's stamp as UTC. Throws (EApplicationError) on any failure: a
  // database error, no row or a NULL stamp, a stamp that does not convert.
  TDateTime ReadLastModified(std::string_view tableName);

  enum class TBatchKind { Insert, Update };
  // Reads the body's rows, then executes them as one batch of that kind.
  [[nodiscard]] int BatchWrite(TStatement& query, std::string_view body, std::string_view arrayKey,
                               const TParamTypes& types, TBatchKind kind);
  // Executes parameter rows (one value per parameter, in parameter order; at
  // least one row) as one batch, all or nothing: 201 for an insert; for an
  // update 204, or 404 when no row changed; 409/503/500 for failures. The
  // second half of BatchInsert and BatchUpdate, for operations that read
  // their bodies themselves.
  [[nodiscard]] int ExecuteParamRows(TStatement& query,
                                     const std::vector<std::vector<TValue>>& rows, TBatchKind kind);
  // Maps the exception in flight to a status: 503 busy/locked/lost, 409 other
  // database errors, 500 anything else. Rethrows EJSONParseError. Call only
  // inside a catch block.
  static int FailureStatus();

  TConnection FConnection;
  // This module's write holds one of the process's places for big writes
  // (store/WriteQueue.h); batches and reorders take it, by body size before
  // reading the body and by row count after.
  bool FBigWritePlaceHeld = false;
  TStatement FLastModifiedSelect;
  std::string FProblemDetail;

  // ---- prepared queries of the resources -------------------------------------
  // Reservation tables (SQL in store/DataBaseReservationTables.cpp)
  static const char* const kReservationTablesSelectSQL;
  static const char* const kReservationTableSelectSQL;
  TStatement FReservationTablesSelect{FConnection, kReservationTablesSelectSQL};
  TStatement FReservationTableSelect{FConnection, kReservationTableSelectSQL};
  // Items (SQL in store/DataBaseItems.cpp)
  static const char* const kItemsSelectSQL;
  TStatement FItemsSelect{FConnection, kItemsSelectSQL};
  // Reservations (SQL in store/DataBaseReservations.cpp)
  static const char* const kReservationsSelectSQL;
  static const char* const kReservationSelectLastUsesSQL;
  static const char* const kReservationsInsertSQL;
  static const char* const kReservationsUpdateSQL;
  TStatement FReservationsSelect{FConnection, kReservationsSelectSQL};
  TStatement FReservationSelectLastUses{FConnection, kReservationSelectLastUsesSQL};
  TStatement FReservationsInsert{FConnection, kReservationsInsertSQL};
  TStatement FReservationsUpdate{FConnection, kReservationsUpdateSQL};
  static const char* const kReservationsFeedSelectSQL;  // store/DataBaseReservationsFeed.cpp
  TStatement FReservationsFeedSelect{FConnection, kReservationsFeedSelectSQL};
  // The overlap check (store/ReservationOverlaps.cpp). Both do nothing while
  // FRejectOverlaps is off. Inside a write transaction: the greatest
  // reservation_id stored (0 when none), so that the rows a booking inserts
  // afterwards are those above it; and the check of the rows written, which
  // sets the problem detail and throws an EDatabaseError (409) on an overlap.
  bool FRejectOverlaps = false;
  int64_t ReservationsNewestId();
  void ReservationsRejectOverlaps(int64_t insertedAfter);
  void ReservationsRejectOverlaps(int tableId, const std::vector<int64_t>& changedIds);
  // Configuration
  TStatement FConfigUpdate{FConnection, "UPDATE Config SET value = :value WHERE item = :item;"};
  // ConfigGet's select by the number of names it asks for (its SQL depends on
  // nothing else), prepared once each for short lists (store/DataBaseConfig.cpp).
  std::map<size_t, TStatement> FConfigSelects;
  // Users (SQL in store/DataBaseUsers.cpp)
  static const char* const kUsersSelectSQL;
  static const char* const kUserSelectFromIdSQL;
  static const char* const kUserSelectFromAccountSQL;
  TStatement FUsersSelect{FConnection, kUsersSelectSQL};
  TStatement FUserSelectFromId{FConnection, kUserSelectFromIdSQL};
  TStatement FUserSelectFromAccount{FConnection, kUserSelectFromAccountSQL};
  // Calendar (SQL in store/DataBaseCalendar.cpp)
  static const char* const kCalendarSelectSQL;
  TStatement FCalendarSelect{FConnection, kCalendarSelectSQL};
  // In/out boards and whereabouts (SQL in store/DataBaseInoutboards.cpp)
  static const char* const kInoutboardsSelectSQL;
  static const char* const kWhereaboutsSelectSQL;
  TStatement FInoutboardsSelect{FConnection, kInoutboardsSelectSQL};
  TStatement FWhereaboutsSelect{FConnection, kWhereaboutsSelectSQL};
  // Attendance (SQL in store/DataBaseAttendance.cpp)
  static const char* const kAttendanceSelectSQL;
  static const char* const kAttendanceSelectFromUserIdSQL;
  static const char* const kAttendanceUpdateSQL;
  TStatement FAttendanceSelect{FConnection, kAttendanceSelectSQL};
  TStatement FAttendanceSelectFromUserId{FConnection, kAttendanceSelectFromUserIdSQL};
  TStatement FAttendanceUpdate{FConnection, kAttendanceUpdateSQL};
  // Co-hosts (SQL in store/DataBaseCoHosts.cpp)
  static const char* const kCoHostsSelectSQL;
  static const char* const kCoHostsSelectFromHostIdSQL;
  static const char* const kCoHostsSelectFromHostURLSQL;
  TStatement FCoHostsSelect{FConnection, kCoHostsSelectSQL};
  TStatement FCoHostsSelectFromHostId{FConnection, kCoHostsSelectFromHostIdSQL};
  TStatement FCoHostsSelectFromHostURL{FConnection, kCoHostsSelectFromHostURLSQL};

 public:
  // ---- Reports (store/DataBaseReportsUsage.cpp, DataBaseReportsAttendance.cpp)
  // Local dates (midnight); open hours in minutes of the local day.
  struct TUsageReportQuery {
    int tableId = 0;
    // Both inclusive, startDate <= endDate; open hours start < end <= 1440.
    TDateTime startDate, endDate;
    int openStartMinute = 9 * 60, openEndMinute = 18 * 60;
  };
  // How the table's items were used from startDate to endDate, counted in
  // real elapsed minutes (times to the whole minute): {table_id, start_date,
  // end_date, open, open_minutes, "usage":[{item_id, item_name, disable,
  // bookings, booked_minutes, open_minutes, booked_open_minutes, share}]
  // (the items in use in display order, then any other item booked in the
  // range), "weekday_hours": 7 x 24 booked minutes by local weekday (0
  // Monday) and hour, "weeks":[{week ("2026-W10"), start_date, end_date,
  // bookings, booked_minutes}] (the ISO weeks, cut at the range's ends),
  // "people":[{user_id, user_name, bookings, booked_minutes}] (the ten with
  // the most minutes)}. A booking is an enabled reservation row of the table
  // that overlaps the range; each row of a bulk counts for its item. Open
  // minutes: Monday to Friday except the calendar's special days, from
  // openStartMinute to openEndMinute. 200; 404 no such table; 409/503/500.
  [[nodiscard]] int ReportsUsageGet(const TUsageReportQuery& report, std::string& strJSON);
  static constexpr size_t kReportsTopPeople = 10;
  // Who of the board (the enabled users placed on it now, in its order) was
  // in on each day of the month of `month`, from the history of attendance
  // changes: {board_id, board_name, month, known_from, "people":[{user_id,
  // user_name, days_in, minutes_in, average_first_in, average_last_out
  // ("hh:mm" or null), "days":[{date, known, first_in, last_out (ISO 8601 or
  // null), minutes_in (null when not known), no_clock_out}]}]}. A stay runs
  // from a change to a clock_status other than 0 to the change back to 0 (or
  // off the board); one not ended within 24 hours counts no minutes and marks
  // its first day no_clock_out. Days before the history's whole days
  // (known_from) and after today are not known. Needs a connection with
  // recordHistory. 200; 404 no such board; 409/503/500.
  [[nodiscard]] int ReportsAttendanceGet(int boardId, TDateTime month, TDateTime today,
                                         std::string& strJSON);

 private:
  static const char* const kReportsUsageSelectSQL;
  static const char* const kReportsAttendanceRecordsSQL;
  TStatement FReportsUsageSelect{FConnection, kReportsUsageSelectSQL};
  TStatement FReportsAttendanceRecords{FConnection, kReportsAttendanceRecordsSQL};
};

}  // namespace kavreno
