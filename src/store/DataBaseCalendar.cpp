// Calendar: the special days (holidays and the like) that the front ends show.

#include <optional>

#include "store/DataBase.h"

namespace kavreno {

namespace {

constexpr const char* kCalendarDelete =
    "DELETE FROM Calendar WHERE calendar_date BETWEEN :START_DATE AND :END_DATE;";

constexpr const char* kCalendarInsert =
    "INSERT INTO Calendar(calendar_date, calendar_type)VALUES( :CALENDAR_DATE, :CALENDAR_TYPE);";

// The text a "type" value is stored as: strings as they stand, numbers as
// written, literals as their names; null leaves the type NULL. Containers
// cannot be stored.
bool TypeValue(const TJSONMemberValue& value, TValue& out) {
  if (value.kind != TJSONMemberValue::Kind::Scalar) return false;
  const TJSONScalar& s = value.scalar;
  switch (s.kind) {
    case TJSONScalar::Kind::Null:
      out = TValue::Null();
      return true;
    case TJSONScalar::Kind::Bool:
      out = TValue::Text(s.boolean ? "true" : "false");
      return true;
    case TJSONScalar::Kind::Int:
    case TJSONScalar::Kind::Real:
    case TJSONScalar::Kind::String:
      out = TValue::Text(s.text);
      return true;
    case TJSONScalar::Kind::Other:
      return false;
  }
  return false;
}

// The stored date a "date" value names; nullopt when it is not an ISO 8601
// text.
std::optional<std::string> DateValue(const TJSONMemberValue& value) {
  if (value.kind != TJSONMemberValue::Kind::Scalar ||
      value.scalar.kind != TJSONScalar::Kind::String)
    return std::nullopt;
  try {
    return DateToStoreText(ISO8601ToLocalDate(value.scalar.text));
  } catch (const EConvertError&) {
    return std::nullopt;
  }
}

}  // namespace

const char* const TDataBaseModule::SQLCalendarSelect =
    "SELECT"
    " calendar_date,"
    " calendar_type "
    "FROM Calendar "
    "WHERE calendar_date BETWEEN :START_DATE AND :END_DATE "
    "ORDER BY calendar_date;";

int TDataBaseModule::CalendarGet(TDateTime StartDate, TDateTime EndDate, std::string& StrJSON) {
  StrJSON.clear();
  TResetOnExit reset(CalendarSelect);
  try {
    CalendarSelect.BindText("START_DATE", DateToStoreText(StartDate));
    CalendarSelect.BindText("END_DATE", DateToStoreText(EndDate));
    TJSONWriterPack writer;
    writer.BeginObject();
    writer.Key("calendar");
    writer.BeginArray();
    while (CalendarSelect.Step()) {
      writer.BeginObject();
      writer.Key("date");
      writer.String(CalendarSelect.ColumnText(0));
      writer.Key("type");
      writer.String(CalendarSelect.ColumnText(1));  // NULL gives ""
      writer.EndObject();
    }
    writer.EndAll();
    StrJSON = writer.ToJSONString();
    return 200;
  } catch (...) {
    StrJSON.clear();
    return FailureStatus();
  }
}

int TDataBaseModule::CalendarPut(TDateTime StartDate, TDateTime EndDate, std::string_view StrJSON) {
  // Read the whole body before anything is changed: a body that cannot be
  // used leaves the range as it was.
  std::vector<std::vector<TValue>> rows;
  bool usable = true;
  TJSONReaderPack reader(StrJSON);
  TJSONReaderPack::TArrayRead read = reader.ReadArrayMember("calendar", [&](TJSONRow& row) {
    TValue date, type;  // a missing member stays NULL
    for (const TJSONMember& member : row) {
      // Only the exact names count; the last of a repeated name wins.
      if (member.key == "date") {
        std::optional<std::string> text = DateValue(member.value);
        if (!text) {
          usable = false;
          return false;
        }
        date = TValue::Text(std::move(*text));
      } else if (member.key == "type" && !TypeValue(member.value, type)) {
        usable = false;
        return false;
      }
    }
    // In the insert's parameter order: CALENDAR_DATE, CALENDAR_TYPE.
    rows.push_back({std::move(date), std::move(type)});
    return true;
  });
  if (read != TJSONReaderPack::TArrayRead::Ok || !usable) return 400;

  try {
    TStatement erase(FConnection, kCalendarDelete);
    TStatement insert(FConnection, kCalendarInsert);
    erase.BindText("START_DATE", DateToStoreText(StartDate));
    erase.BindText("END_DATE", DateToStoreText(EndDate));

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
