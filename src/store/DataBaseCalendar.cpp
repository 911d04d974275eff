// Calendar: the special days (holidays and the like) that the front ends show.

#include "store/DataBase.h"

namespace kavreno {

namespace {

constexpr const char* kCalendarDelete =
    "DELETE FROM Calendar WHERE calendar_date BETWEEN :START_DATE AND :END_DATE;";

constexpr const char* kCalendarInsert =
    "INSERT INTO Calendar(calendar_date, calendar_type)VALUES( :CALENDAR_DATE, :CALENDAR_TYPE);";

// A "date" is an ISO 8601 text (a bare date names that local date); a "type"
// is stored as text: strings as they stand, numbers as written, literals as
// their names, null leaving it NULL. Names compared exactly.
constexpr TBodyMember kCalendarMembers[] = {
    {"date", "CALENDAR_DATE", TMemberType::Date, TNameMatch::Exact},
    {"type", "CALENDAR_TYPE", TMemberType::Label, TNameMatch::Exact},
};

}  // namespace

const char* const TDataBaseModule::kCalendarSelectSQL =
    "SELECT"
    " calendar_date AS date,"
    " calendar_type AS type "
    "FROM Calendar "
    "WHERE calendar_date BETWEEN :START_DATE AND :END_DATE "
    "ORDER BY calendar_date;";

int TDataBaseModule::CalendarGet(TDateTime startDate, TDateTime endDate, std::string& strJSON) {
  strJSON.clear();
  try {
    FCalendarSelect.BindText("START_DATE", DateToStoreText(startDate));
    FCalendarSelect.BindText("END_DATE", DateToStoreText(endDate));
  } catch (...) {
    return FailureStatus();
  }
  // Both as text: the date as stored, a NULL type as "".
  static const TColumnForm kColumns[] = {{"date", WriteColumnText}, {"type", WriteColumnText}};
  return QueryToJSON(FCalendarSelect, "calendar", strJSON, {.columns = kColumns});
}

int TDataBaseModule::CalendarPut(TDateTime startDate, TDateTime endDate, std::string_view strJSON) {
  // Read the whole body before anything is changed: a body that cannot be
  // used leaves the range as it was.
  std::vector<TBodyRow> read;
  if (int status = ReadBody(strJSON, "calendar", kCalendarMembers, {.emptyAllowed = true}, read))
    return status;

  try {
    TStatement erase(FConnection, kCalendarDelete);
    TStatement insert(FConnection, kCalendarInsert);
    const std::vector<std::vector<TValue>> rows = ParamRows(insert, kCalendarMembers, read);
    erase.BindText("START_DATE", DateToStoreText(startDate));
    erase.BindText("END_DATE", DateToStoreText(endDate));

    TTransaction transaction(FConnection, true);
    erase.Execute();
    // An empty array clears the range: its last special day can go too.
    if (!rows.empty()) insert.ExecuteBatch(rows);
    transaction.Commit();
    return 204;
  } catch (...) {
    return FailureStatus();
  }
}

TDateTime TDataBaseModule::CalendarLastModified() {
  return ReadLastModified("Calendar");
}

}  // namespace kavreno
