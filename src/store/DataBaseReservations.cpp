// Reservations: listings by range and by last use, booking, change and cancel.
// A booking of several items stores one row per item; the rows share the
// bulk_id of the first of them, so the bulk is changed and cancelled as a whole.

#include <sqlite3.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "store/DataBase.h"
#include "store/ReservationIndexes.h"

namespace kavreno {

namespace {

constexpr const char* kArrayKey = "reservations";

// Marks the rows of a bulk between their insert and their numbering. It never
// leaves the booking's transaction.
constexpr int64_t kBulkMarker = -1;

// One element of a booking or change body. A member the element leaves out
// stays empty.
struct TReservationElement {
  std::optional<int32_t> reservationId;
  std::optional<int32_t> userId;
  std::optional<TDateTime> startDateTime;
  std::optional<TDateTime> endDateTime;
  std::optional<std::string> description;
  std::vector<int32_t> itemIds;
};

bool ReadInt32(const TJSONScalar& value, int32_t& out) {
  if (value.kind != TJSONScalar::Kind::Int) return false;
  if (value.integer < std::numeric_limits<int32_t>::min() ||
      value.integer > std::numeric_limits<int32_t>::max())
    return false;
  out = static_cast<int32_t>(value.integer);
  return true;
}

bool ReadScalarInt32(const TJSONMemberValue& value, std::optional<int32_t>& out) {
  int32_t v = 0;
  if (value.kind != TJSONMemberValue::Kind::Scalar || !ReadInt32(value.scalar, v)) return false;
  out = v;
  return true;
}

bool ReadDateTime(const TJSONMemberValue& value, std::optional<TDateTime>& out) {
  if (value.kind != TJSONMemberValue::Kind::Scalar ||
      value.scalar.kind != TJSONScalar::Kind::String)
    return false;
  try {
    out = ISO8601ToLocal(value.scalar.text);
  } catch (const EConvertError&) {
    return false;
  }
  return true;
}

// A description is text; a number is taken as written.
bool ReadText(const TJSONMemberValue& value, std::optional<std::string>& out) {
  if (value.kind != TJSONMemberValue::Kind::Scalar) return false;
  switch (value.scalar.kind) {
    case TJSONScalar::Kind::String:
    case TJSONScalar::Kind::Int:
    case TJSONScalar::Kind::Real:
      out = value.scalar.text;
      return true;
    default:
      return false;
  }
}

// Reads the members of one element into e; item ids are appended to what e
// already holds, every other member overwrites. Member names are compared
// exactly; other members are ignored. False when a member has the wrong type
// or a date-time text is not ISO 8601.
bool ReadElement(const TJSONRow& row, TReservationElement& e) {
  for (const TJSONMember& m : row) {
    bool ok = true;
    if (m.key == "item_ids") {
      if (m.value.kind != TJSONMemberValue::Kind::Array) return false;
      for (const TJSONScalar& s : m.value.items) {
        int32_t id = 0;
        if (!ReadInt32(s, id)) return false;
        e.itemIds.push_back(id);
      }
    } else if (m.key == "reservation_id") {
      ok = ReadScalarInt32(m.value, e.reservationId);
    } else if (m.key == "user_id") {
      ok = ReadScalarInt32(m.value, e.userId);
    } else if (m.key == "start_datetime") {
      ok = ReadDateTime(m.value, e.startDateTime);
    } else if (m.key == "end_datetime") {
      ok = ReadDateTime(m.value, e.endDateTime);
    } else if (m.key == "reservation_desc") {
      ok = ReadText(m.value, e.description);
    }
    if (!ok) return false;
  }
  return true;
}

// Reads every element of the body's "reservations" array. Returns false when
// the body is unusable (no such array, an element that cannot be read).
// Throws EJSONParseError when the body breaks before the array.
bool ReadElements(std::string_view body, std::vector<TReservationElement>& elements,
                  bool accumulate) {
  bool readable = true;
  TJSONReaderPack reader(body);
  auto result = reader.ReadArrayMember(kArrayKey, [&](TJSONRow& row) {
    if (!accumulate || elements.empty()) elements.emplace_back();
    readable = ReadElement(row, elements.back());
    return readable;
  });
  return result == TJSONReaderPack::TArrayRead::Ok && readable;
}

// Index of each parameter of a statement, looked up once per call.
struct TReservationParams {
  int count, tableId, itemId, userId, start, end, desc, bulkId, reservationId;
  explicit TReservationParams(TStatement& s)
      : count(s.ParamCount()),
        tableId(s.ParamIndex("TABLE_ID")),
        itemId(s.ParamIndex("ITEM_ID")),
        userId(s.ParamIndex("USER_ID")),
        start(s.ParamIndex("START_DATETIME")),
        end(s.ParamIndex("END_DATETIME")),
        desc(s.ParamIndex("RESERVATION_DESC")),
        bulkId(s.ParamIndex("BULK_ID")),
        reservationId(s.ParamIndex("RESERVATION_ID")) {}

  // One parameter set in parameter order.
  std::vector<TValue> Row(int64_t table, int64_t item, const TReservationElement& e, int64_t bulk,
                          int64_t reservation = 0) const {
    std::vector<TValue> row(static_cast<size_t>(count));
    auto set = [&row](int index, TValue v) {
      if (index > 0) row[static_cast<size_t>(index - 1)] = std::move(v);
    };
    set(tableId, TValue::Int(table));
    set(itemId, TValue::Int(item));
    set(userId, TValue::Int(*e.userId));
    set(start, TValue::Text(DateTimeToStoreText(*e.startDateTime)));
    set(end, TValue::Text(DateTimeToStoreText(*e.endDateTime)));
    set(desc, TValue::Text(e.description.value_or(std::string())));
    set(bulkId, TValue::Int(bulk));
    set(reservationId, TValue::Int(reservation));
    return row;
  }
};

// ISO 8601 text of stored local date-times. The zone's offset is looked up
// once per local date and reused while it holds for the whole day; only a day
// on which the offset changes asks the C library for every value.
class TISOConverter {
 public:
  std::string_view Convert(std::string_view stored) {
    TDateTime local = FieldAsDateTime(stored);
    int offset = OffsetAt(local);
    TDateParts p = DecodeDateTime(local);
    char* out = FBuffer;
    out = Digits(out, p.year, 4);
    *out++ = '-';
    out = Digits(out, p.month, 2);
    *out++ = '-';
    out = Digits(out, p.day, 2);
    *out++ = 'T';
    out = Digits(out, p.hour, 2);
    *out++ = ':';
    out = Digits(out, p.minute, 2);
    *out++ = ':';
    out = Digits(out, p.second, 2);
    *out++ = '.';
    out = Digits(out, p.millisecond, 3);
    if (offset == 0) {
      *out++ = 'Z';
    } else {
      *out++ = offset < 0 ? '-' : '+';
      int a = offset < 0 ? -offset : offset;
      out = Digits(out, a / 3600, 2);
      *out++ = ':';
      out = Digits(out, a / 60 % 60, 2);
    }
    return std::string_view(FBuffer, static_cast<size_t>(out - FBuffer));
  }

 private:
  static constexpr int64_t kDayMs = 86400000;

  int OffsetAt(TDateTime local) {
    int64_t day = local.ms >= 0 ? local.ms / kDayMs : (local.ms - kDayMs + 1) / kDayMs;
    auto it = FDays.find(day);
    if (it == FDays.end()) {
      int first = LocalOffsetAtLocal(TDateTime{day * kDayMs});
      int last = LocalOffsetAtLocal(TDateTime{day * kDayMs + kDayMs - 1});
      it = FDays.emplace(day, first == last ? std::optional<int>(first) : std::nullopt).first;
    }
    return it->second ? *it->second : LocalOffsetAtLocal(local);
  }

  // Writes value (0 <= value < 10^width) in exactly width digits.
  static char* Digits(char* out, int value, int width) {
    for (int i = width - 1; i >= 0; --i) {
      out[i] = static_cast<char>('0' + value % 10);
      value /= 10;
    }
    return out + width;
  }

  std::unordered_map<int64_t, std::optional<int>> FDays;
  char FBuffer[32];
};

void WriteDateTimeColumn(TJSONWriterPack& writer, TISOConverter& converter, sqlite3_stmt* s,
                         int col) {
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(s, col));
  // A NULL or unreadable stored date-time is a failure of the listing (500).
  std::string_view stored =
      text ? std::string_view(text, static_cast<size_t>(sqlite3_column_bytes(s, col)))
           : std::string_view();
  writer.String(converter.Convert(stored));
}

// A listing of a few hundred rows takes some hundred kilobytes; starting
// there spares most of the copies a buffer makes while it grows.
constexpr size_t kListingReserve = 64 * 1024;

// The writer of a listing hands its text over instead of copying it.
class TListingWriter : public TJSONWriterPack {
 public:
  explicit TListingWriter(size_t reserve) { Buffer().reserve(reserve); }
  std::string TakeText() { return std::move(Buffer()); }
};

// Writes the rows of ReservationsSelect or ReservationSelectLastUses (same
// select list: reservation_id, item_id, start_datetime, end_datetime,
// reservation_desc, bulk_id, user_id, user_name) as the listing body, members
// in the listing's order. Throws on failure.
std::string ReservationsToJSON(TStatement& query) {
  enum { kId, kItem, kStart, kEnd, kDesc, kBulk, kUser, kUserName };
  TListingWriter writer(kListingReserve);
  TISOConverter converter;
  writer.BeginObject();
  writer.Key(kArrayKey);
  writer.BeginArray();
  while (query.Step()) {
    sqlite3_stmt* s = query.Handle();
    writer.BeginObject();
    writer.Key("reservation_id");
    query.WriteColumn(writer, kId);
    writer.Key("item_id");
    query.WriteColumn(writer, kItem);
    writer.Key("user_id");
    query.WriteColumn(writer, kUser);
    writer.Key("user_name");
    query.WriteColumn(writer, kUserName);
    writer.Key("reservation_desc");
    query.WriteColumn(writer, kDesc);
    writer.Key("start_datetime");
    WriteDateTimeColumn(writer, converter, s, kStart);
    writer.Key("end_datetime");
    WriteDateTimeColumn(writer, converter, s, kEnd);
    writer.Key("bulk_id");
    query.WriteColumn(writer, kBulk);
    writer.EndObject();
  }
  writer.EndAll();
  return writer.TakeText();
}

// The date `days` days before the date of local, as stored text: a row that
// begins on it or later compares at least equal to it. The empty text, which
// every stored value reaches, when a year falls outside the four-digit range
// whose text order is the order of time.
std::string DateBefore(TDateTime local, int days) {
  constexpr int64_t kDayMs = 86400000;
  const TDateParts p = DecodeDateTime(local);
  if (p.year < 0 || p.year > 9999) return std::string();
  TDateTime day = EncodeDateTime({p.year, p.month, p.day, 0, 0, 0, 0});
  day.ms -= days * kDayMs;
  if (DecodeDateTime(day).year < 0) return std::string();
  return DateToStoreText(day);
}

}  // namespace

// The reservations that touch a range: those of the range listing's own
// condition, read in three parts by span class, so that no part reads the
// table's history. A row of class 0 or 1 that ends on or after the asked
// start began at most 1 or 31 days before the asked start's date
// (:FROM_SHORT, :FROM_MONTH), so those parts read the index from there to the
// asked end; rows of class 2 (long, or stored in a form whose date cannot be
// trusted) are read by their end from the asked start on. The parts share no
// row, and their union is exactly the rows of the condition: a bound that
// cannot be computed is the empty text, which bounds nothing. Rows with the
// same start come in no defined order.
#define RESERVATIONS_RANGE_PART                                                                \
  "SELECT R.reservation_id, R.item_id, R.start_datetime, R.end_datetime, R.reservation_desc, " \
  "R.bulk_id, R.user_id, U.user_name FROM Reservations AS R, Users AS U WHERE R.disable = 0 "  \
  "AND R.user_id = U.user_id AND R.table_id = :TABLE_ID AND R.start_datetime <= "              \
  ":END_DATETIME AND R.end_datetime >= :START_DATETIME AND "
const char* const TDataBaseModule::SQLReservationsSelect =
    RESERVATIONS_RANGE_PART KAVRENO_RESERVATION_SPAN_CLASS
    " = 0 AND R.start_datetime >= :FROM_SHORT UNION ALL " RESERVATIONS_RANGE_PART
        KAVRENO_RESERVATION_SPAN_CLASS
    " = 1 AND R.start_datetime >= :FROM_MONTH UNION ALL " RESERVATIONS_RANGE_PART
        KAVRENO_RESERVATION_SPAN_CLASS " >= 2 ORDER BY start_datetime;";
#undef RESERVATIONS_RANGE_PART

// Per item, the reservation with the greatest end among those that began at
// or before the moment: the items of the table are walked one seek at a time
// (ascending item_id, as a grouping by item gives them), and each item's
// reservations are read from its latest end backwards until one qualifies.
// Its cost is the number of items and, per item, the reservations that begin
// after the moment, never the item's history. A reservation whose user row is
// missing does not count, as in an inner join. When several share the
// greatest end, one of them is answered.
const char* const TDataBaseModule::SQLReservationSelectLastUses =
    "WITH RECURSIVE Item(item_id) AS (SELECT MIN(item_id) FROM Reservations WHERE table_id = "
    ":TABLE_ID UNION ALL SELECT (SELECT MIN(item_id) FROM Reservations WHERE table_id = "
    ":TABLE_ID AND item_id > Item.item_id) FROM Item WHERE Item.item_id IS NOT NULL) "
    "SELECT R.reservation_id, R.item_id, R.start_datetime, R.end_datetime, R.reservation_desc, "
    "R.bulk_id, R.user_id, U.user_name FROM Item JOIN Reservations AS R ON R.reservation_id = "
    "(SELECT L.reservation_id FROM Reservations AS L JOIN Users AS LU ON L.user_id = LU.user_id "
    "WHERE L.table_id = :TABLE_ID AND L.item_id = Item.item_id AND L.disable = 0 AND "
    "L.start_datetime <= :DATETIME ORDER BY L.end_datetime DESC LIMIT 1) JOIN Users AS U ON "
    "R.user_id = U.user_id ORDER BY Item.item_id";

const std::vector<std::string>& ReservationIndexStatements() {
  static const std::vector<std::string> statements = {
      // The rows of a bulk, for its numbering, change and cancel.
      R"(CREATE INDEX IF NOT EXISTS "Reservations_bulk_idx" ON "Reservations" ("bulk_id");)",
      // The range listing's parts of class 0 and 1, by start.
      R"(CREATE INDEX IF NOT EXISTS "Reservations_span_idx" ON "Reservations" ("table_id", )" KAVRENO_RESERVATION_SPAN_CLASS
      R"(, "start_datetime", "end_datetime");)",
      // Its part of class 2, by end; only those rows.
      R"(CREATE INDEX IF NOT EXISTS "Reservations_long_idx" ON "Reservations" ("table_id", )"
      R"("end_datetime", "start_datetime") WHERE )" KAVRENO_RESERVATION_SPAN_CLASS " >= 2;",
      // The last uses: each item's reservations by end.
      R"(CREATE INDEX IF NOT EXISTS "Reservations_item_end_idx" ON "Reservations" ("table_id", )"
      R"("item_id", "end_datetime", "start_datetime");)",
  };
  return statements;
}

const char* const TDataBaseModule::SQLReservationsInsert =
    "INSERT INTO Reservations( table_id, item_id, user_id, start_datetime, end_datetime, "
    "reservation_desc, bulk_id )VALUES( :TABLE_ID, :ITEM_ID, :USER_ID, :START_DATETIME, "
    ":END_DATETIME, :RESERVATION_DESC, :BULK_ID );";
const char* const TDataBaseModule::SQLReservationsUpdate =
    "UPDATE Reservations SET item_id = :ITEM_ID, user_id = :USER_ID, start_datetime = "
    ":START_DATETIME, end_datetime = :END_DATETIME, reservation_desc = :RESERVATION_DESC, "
    "bulk_id = :BULK_ID WHERE table_id = :TABLE_ID AND reservation_id = :RESERVATION_ID;";

// ---- listings ---------------------------------------------------------------

int TDataBaseModule::ReservationsGet(int TableId, std::string& StrJSON, TDateTime StartDateTime,
                                     TDateTime EndDateTime) {
  StrJSON.clear();
  try {
    ReservationsSelect.Reset();
    TResetOnExit reset(ReservationsSelect);
    ReservationsSelect.ClearBindings();
    ReservationsSelect.BindInt("TABLE_ID", TableId);
    ReservationsSelect.BindText("START_DATETIME", DateTimeToStoreText(StartDateTime));
    ReservationsSelect.BindText("END_DATETIME", DateTimeToStoreText(EndDateTime));
    ReservationsSelect.BindText("FROM_SHORT", DateBefore(StartDateTime, kReservationShortSpanDays));
    ReservationsSelect.BindText("FROM_MONTH", DateBefore(StartDateTime, kReservationMonthSpanDays));
    StrJSON = ReservationsToJSON(ReservationsSelect);
    return 200;
  } catch (...) {
    StrJSON.clear();
    return FailureStatus();
  }
}

int TDataBaseModule::ReservationsGetLastUse(int TableId, std::string& StrJSON, TDateTime DateTime) {
  StrJSON.clear();
  try {
    ReservationSelectLastUses.Reset();
    TResetOnExit reset(ReservationSelectLastUses);
    ReservationSelectLastUses.ClearBindings();
    ReservationSelectLastUses.BindInt("TABLE_ID", TableId);
    ReservationSelectLastUses.BindText("DATETIME", DateTimeToStoreText(DateTime));
    StrJSON = ReservationsToJSON(ReservationSelectLastUses);
    return 200;
  } catch (...) {
    StrJSON.clear();
    return FailureStatus();
  }
}

TDateTime TDataBaseModule::ReservationsLastModified() {
  return ReadLastModified("Reservations");
}

// ---- writes -----------------------------------------------------------------

int TDataBaseModule::ReservationsPost(int TableId, std::string_view StrJSON) {
  std::vector<TReservationElement> elements;
  if (!ReadElements(StrJSON, elements, /*accumulate=*/false)) return 400;
  // Every element names its user and its range itself: an element that leaves
  // one out is refused rather than given another element's value.
  size_t rowCount = 0;
  for (const auto& e : elements) {
    if (!e.userId || !e.startDateTime || !e.endDateTime) return 400;
    rowCount += e.itemIds.size();
  }
  if (rowCount == 0) return 400;

  try {
    TReservationParams params(ReservationsInsert);
    TTransaction transaction(FConnection, /*immediate=*/true);
    const int64_t newestBefore = ReservationsNewestId();
    for (const auto& e : elements) {
      if (e.itemIds.empty()) continue;
      int64_t bulkId = e.itemIds.size() > 1 ? kBulkMarker : 0;
      std::vector<std::vector<TValue>> rows;
      rows.reserve(e.itemIds.size());
      for (int32_t itemId : e.itemIds) rows.push_back(params.Row(TableId, itemId, e, bulkId));
      ReservationsInsert.ExecuteBatch(rows);
      if (bulkId != kBulkMarker) continue;

      // Number the bulk before the next element's rows exist: its id is the
      // smallest reservation_id among its rows.
      TStatement markerRows(FConnection,
                            "SELECT reservation_id FROM reservations WHERE bulk_id = -1 ORDER BY "
                            "reservation_id");
      std::vector<int64_t> ids;
      while (markerRows.Step()) ids.push_back(markerRows.ColumnInt(0));
      if (ids.size() != e.itemIds.size())
        throw EApplicationError("Different number of requests and responses");
      TStatement numbering(FConnection,
                           "UPDATE reservations SET bulk_id = :BULK_ID WHERE bulk_id = -1");
      numbering.BindInt("BULK_ID", ids.front());
      numbering.Execute();
    }
    ReservationsRejectOverlaps(newestBefore);
    transaction.Commit();
    return 201;
  } catch (...) {
    return FailureStatus();
  }
}

int TDataBaseModule::ReservationsPut(int TableId, std::string_view StrJSON) {
  // All elements make one change: item ids of every element, every other
  // member from the last element that gives it.
  std::vector<TReservationElement> elements;
  if (!ReadElements(StrJSON, elements, /*accumulate=*/true)) return 400;
  // A change names its reservation, its user and its range; an empty array
  // or a change without reservation_id names nothing to change: 400.
  if (elements.empty()) return 400;
  const TReservationElement& change = elements.front();
  if (!change.reservationId || !change.userId || !change.startDateTime || !change.endDateTime)
    return 400;

  try {
    TReservationParams params(ReservationsUpdate);
    TTransaction transaction(FConnection, /*immediate=*/true);
    TStatement bulkLookup(
        FConnection, "SELECT bulk_id FROM reservations WHERE reservation_id = :RESERVATION_ID");
    bulkLookup.BindInt("RESERVATION_ID", *change.reservationId);
    int64_t bulkId = bulkLookup.Step() ? bulkLookup.ColumnInt(0) : 0;
    bulkLookup.Reset();

    std::vector<int64_t> bulkRows;
    if (bulkId != 0) {
      TStatement rowsOfBulk(FConnection,
                            "SELECT reservation_id FROM reservations WHERE bulk_id = :BULK_ID "
                            "ORDER BY reservation_id");
      rowsOfBulk.BindInt("BULK_ID", bulkId);
      while (rowsOfBulk.Step()) bulkRows.push_back(rowsOfBulk.ColumnInt(0));
      if (bulkRows.size() != change.itemIds.size())
        throw EApplicationError("Different number of requests and responses");
    }

    std::vector<std::vector<TValue>> rows;
    rows.reserve(change.itemIds.size());
    for (size_t k = 0; k < change.itemIds.size(); ++k)
      rows.push_back(params.Row(TableId, change.itemIds[k], change, bulkId,
                                bulkId != 0 ? bulkRows[k] : *change.reservationId));
    int64_t changed = ReservationsUpdate.ExecuteBatch(rows);
    ReservationsRejectOverlaps(
        TableId, bulkId != 0 ? bulkRows : std::vector{int64_t{*change.reservationId}});
    transaction.Commit();
    return changed > 0 ? 204 : 404;
  } catch (...) {
    return FailureStatus();
  }
}

int TDataBaseModule::ReservationsErase(int TableId, int ReservationId) {
  try {
    TTransaction transaction(FConnection, /*immediate=*/true);
    TStatement bulkLookup(
        FConnection, "SELECT bulk_id FROM reservations WHERE reservation_id = :RESERVATION_ID");
    bulkLookup.BindInt("RESERVATION_ID", ReservationId);
    int64_t bulkId = bulkLookup.Step() ? bulkLookup.ColumnInt(0) : 0;
    bulkLookup.Reset();

    int64_t deleted = 0;
    if (bulkId != 0) {
      // The whole bulk goes, whatever table_id the request named.
      TStatement deleteBulk(FConnection, "DELETE FROM reservations WHERE bulk_id = :BULK_ID");
      deleteBulk.BindInt("BULK_ID", bulkId);
      deleted = deleteBulk.Execute();
    } else {
      TStatement deleteOne(
          FConnection,
          "DELETE FROM Reservations WHERE table_id = :TABLE_ID AND reservation_id = "
          ":RESERVATION_ID;");
      deleteOne.BindInt("TABLE_ID", TableId);
      deleteOne.BindInt("RESERVATION_ID", ReservationId);
      deleted = deleteOne.Execute();
    }
    transaction.Commit();
    return deleted > 0 ? 204 : 404;
  } catch (...) {
    return FailureStatus();
  }
}

}  // namespace kavreno
