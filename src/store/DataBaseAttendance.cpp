// Attendance: the in/out board itself, one row per user placed on a board,
// with the user's clock status, whereabouts text and description. Placing or
// moving a user (POST) writes only the board; setting the status (PUT) writes
// only the three status columns.

#include "store/DataBase.h"

namespace kavreno {

// The rows' times from the side file (store/DataBaseBoardDay.cpp), written as
// ISO 8601 with the offset of their local time.
#define KAVRENO_SINCE_JOIN                                                                    \
  "(SELECT user_id, strftime('%Y-%m-%dT%H:%M:%f', since) || (CASE WHEN o < 0 THEN '-' ELSE "  \
  "'+' END) || printf('%02d:%02d', abs(o) / 60, abs(o) % 60) AS since FROM (SELECT user_id, " \
  "since, CAST(round((julianday(since) - julianday(since, 'utc')) * 1440) AS INTEGER) AS o "  \
  "FROM AttendanceSince))"

namespace {

constexpr std::string_view kArrayKey = "attendance";

constexpr const char* kAttendanceSelectWithDisable =
    "SELECT A.user_id, A.board_id, A.clock_status, A.whereabouts, A.description, U.user_prefix, "
    "U.user_name, U.user_ruby, U.user_suffix, U.disable, S.since FROM Attendance AS A JOIN Users "
    "AS U ON "
    "A.user_id = U.user_id JOIN Inoutboards AS I ON A.board_id = I.board_id LEFT "
    "JOIN " KAVRENO_SINCE_JOIN " AS S ON S.user_id = A.user_id ORDER BY I.view_no, A.view_no;";

// An existing row keeps its status and only changes board. Writing board_id,
// even to the board the row is on, fires the trigger that puts the row behind
// the board's other numbered rows.
constexpr const char* kAttendanceInsert =
    "INSERT INTO "
    "Attendance( user_id,  board_id) "
    "VALUES(:user_id, :board_id) "
    "ON CONFLICT(user_id) "
    "DO UPDATE SET board_id = :board_id";

constexpr const char* kAttendanceLastModified =
    R"(SELECT MAX(modified) as modified FROM LastModified WHERE "table"="Attendance" or "table"="Users";)";

const TParamTypes& AttendanceUpdateTypes() {
  static const TParamTypes types = {
      {"CLOCK_STATUS", TMemberType::Integer},
      {"WHEREABOUTS", TMemberType::Text},
      {"DESCRIPTION", TMemberType::Text},
      {"USER_ID", TMemberType::Integer},
  };
  return types;
}

}  // namespace

// Rows whose user or board is missing, or whose board_id is NULL, fall out of
// the joins. Within a board, rows without a position come first. Each row
// also carries "since" (null when the side file has no time for it).
const char* const TDataBaseModule::kAttendanceSelectSQL =
    "SELECT A.user_id, A.board_id, A.clock_status, A.whereabouts, A.description, U.user_prefix, "
    "U.user_name, U.user_ruby, U.user_suffix, S.since FROM Attendance AS A JOIN Users AS U ON "
    "A.user_id = U.user_id JOIN Inoutboards AS I ON A.board_id = I.board_id LEFT "
    "JOIN " KAVRENO_SINCE_JOIN
    " AS S ON S.user_id = A.user_id WHERE U.disable = 0 AND I.disable = 0 ORDER BY I.view_no, "
    "A.view_no;";

const char* const TDataBaseModule::kAttendanceSelectFromUserIdSQL =
    "SELECT A.user_id, A.board_id, A.clock_status, A.whereabouts, A.description, U.user_prefix, "
    "U.user_name, U.user_ruby, U.user_suffix, U.disable, S.since FROM Attendance AS A JOIN Users "
    "AS U ON A.user_id = U.user_id JOIN Inoutboards AS I ON A.board_id = I.board_id LEFT "
    "JOIN " KAVRENO_SINCE_JOIN
    " AS S ON S.user_id = A.user_id WHERE U.disable = 0 AND I.disable = 0 AND A.user_id = "
    ":USER_ID;";

// clock_status is NOT NULL: an element without it fails the request.
const char* const TDataBaseModule::kAttendanceUpdateSQL =
    "UPDATE Attendance SET clock_status = :CLOCK_STATUS, whereabouts = :WHEREABOUTS, description "
    "= :DESCRIPTION WHERE user_id = :USER_ID;";

int TDataBaseModule::AttendanceGet(std::string& strJSON) {
  return QueryToJSON(FAttendanceSelect, kArrayKey, strJSON);
}

int TDataBaseModule::AttendanceGetWithDisable(std::string& strJSON) {
  TStatement query(FConnection, kAttendanceSelectWithDisable);
  return QueryToJSON(query, kArrayKey, strJSON);
}

int TDataBaseModule::AttendanceGetFromUserId(int userId, std::string& strJSON) {
  strJSON.clear();
  try {
    FAttendanceSelectFromUserId.BindInt("USER_ID", userId);
  } catch (...) {
    return FailureStatus();
  }
  return QueryToJSON(FAttendanceSelectFromUserId, kArrayKey, strJSON);
}

int TDataBaseModule::AttendancePost(std::string_view strJSON) {
  TStatement query(FConnection, kAttendanceInsert);
  return BatchInsert(query, strJSON, kArrayKey);
}

int TDataBaseModule::AttendancePut(std::string_view strJSON) {
  return BatchUpdate(FAttendanceUpdate, strJSON, kArrayKey, AttendanceUpdateTypes());
}

int TDataBaseModule::AttendancePutOrder(std::string_view strJSON) {
  return ReorderRows("Attendance", "user_id", kArrayKey, strJSON);
}

int TDataBaseModule::AttendanceErase(int userId) {
  return EraseRow("Attendance", "user_id", userId);
}

// The text maximum of the two stamps: one with milliseconds sorts after the
// same second without them.
TDateTime TDataBaseModule::AttendanceLastModified() {
  TStatement query(FConnection, kAttendanceLastModified);
  std::string text;
  if (query.Step()) text = query.ColumnText(0);
  // Neither row, or NULL stamps, leave the text empty, which does not convert.
  return LocalToUTC(FieldAsDateTime(text));
}

}  // namespace kavreno
