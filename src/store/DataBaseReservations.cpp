// Reservations: listings by range and by last use, booking, change and cancel.
// A booking of several items stores one row per item; the rows share the
// bulk_id of the first of them, so the bulk is changed and cancelled as a whole.

#include <cstdint>
#include <functional>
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

// The members of a booking or change element, names compared exactly. A
// description is text (a number is taken as written).
enum { kReservationId, kUserId, kStart, kEnd, kDescription, kItemIds };
constexpr TBodyMember kReservationMembers[] = {
    {"reservation_id", "", TMemberType::Id, TNameMatch::Exact},
    {"user_id", "", TMemberType::Id, TNameMatch::Exact, true},
    {"start_datetime", "", TMemberType::DateTime, TNameMatch::Exact, true},
    {"end_datetime", "", TMemberType::DateTime, TNameMatch::Exact, true},
    {"reservation_desc", "", TMemberType::Written, TNameMatch::Exact},
    {"item_ids", "", TMemberType::Int32List, TNameMatch::Exact},
};

// Reads the body's "reservations" elements (or, for a change, the one change
// they make together): 0, or 400 when the body is unusable, also when an
// element leaves out its user or range. Throws EJSONParseError when the body
// breaks before the array.
int ReadElements(std::string_view body, std::vector<TReservationElement>& elements,
                 bool oneChange) {
  std::vector<TBodyRow> rows;
  if (int status = ReadBody(body, kArrayKey, kReservationMembers, {.oneChange = oneChange}, rows))
    return status;
  elements.clear();
  for (TBodyRow& row : rows) {
    TReservationElement& e = elements.emplace_back();
    const std::vector<TValue>& v = row.values;
    if (v[kReservationId].kind == TValue::Kind::Int)
      e.reservationId = static_cast<int32_t>(v[kReservationId].integer);
    e.userId = static_cast<int32_t>(v[kUserId].integer);
    e.startDateTime = TDateTime{v[kStart].integer};
    e.endDateTime = TDateTime{v[kEnd].integer};
    if (v[kDescription].kind == TValue::Kind::Text) e.description = v[kDescription].text;
    e.itemIds.assign(row.integers.begin(), row.integers.end());
  }
  return 0;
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

// A listing of a few hundred rows takes some hundred kilobytes; starting
// there spares most of the copies a buffer makes while it grows.
constexpr size_t kListingReserve = 64 * 1024;

// How FReservationsSelect and FReservationSelectLastUses (one select list, in
// the listing's order) are listed: date-times as ISO 8601 with the local
// offset, a NULL or unreadable stored one failing the listing (500). One per
// listing: its converter keeps the offsets of the days it has seen.
class TReservationListing {
 public:
  TReservationListing() = default;
  TReservationListing(const TReservationListing&) = delete;
  TReservationListing& operator=(const TReservationListing&) = delete;
  TListingForm Form() const { return {.columns = FColumns, .reserve = kListingReserve}; }

 private:
  TISOConverter FConverter;
  TColumnWriter FDateTime = [this](TJSONWriterPack& writer, TStatement& query, int col) {
    writer.String(FConverter.Convert(query.ColumnTextView(col)));
  };
  const TColumnForm FColumns[2] = {{"start_datetime", FDateTime}, {"end_datetime", FDateTime}};
};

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
#define RESERVATIONS_RANGE_PART                                                           \
  "SELECT R.reservation_id, R.item_id, R.user_id, U.user_name, R.reservation_desc, "      \
  "R.start_datetime, R.end_datetime, R.bulk_id FROM Reservations AS R, Users AS U WHERE " \
  "R.disable = 0 "                                                                        \
  "AND R.user_id = U.user_id AND R.table_id = :TABLE_ID AND R.start_datetime <= "         \
  ":END_DATETIME AND R.end_datetime >= :START_DATETIME AND "
const char* const TDataBaseModule::kReservationsSelectSQL =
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
const char* const TDataBaseModule::kReservationSelectLastUsesSQL =
    "WITH RECURSIVE Item(item_id) AS (SELECT MIN(item_id) FROM Reservations WHERE table_id = "
    ":TABLE_ID UNION ALL SELECT (SELECT MIN(item_id) FROM Reservations WHERE table_id = "
    ":TABLE_ID AND item_id > Item.item_id) FROM Item WHERE Item.item_id IS NOT NULL) "
    "SELECT R.reservation_id, R.item_id, R.user_id, U.user_name, R.reservation_desc, "
    "R.start_datetime, R.end_datetime, R.bulk_id FROM Item JOIN Reservations AS R ON "
    "R.reservation_id = "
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

const char* const TDataBaseModule::kReservationsInsertSQL =
    "INSERT INTO Reservations( table_id, item_id, user_id, start_datetime, end_datetime, "
    "reservation_desc, bulk_id )VALUES( :TABLE_ID, :ITEM_ID, :USER_ID, :START_DATETIME, "
    ":END_DATETIME, :RESERVATION_DESC, :BULK_ID );";
const char* const TDataBaseModule::kReservationsUpdateSQL =
    "UPDATE Reservations SET item_id = :ITEM_ID, user_id = :USER_ID, start_datetime = "
    ":START_DATETIME, end_datetime = :END_DATETIME, reservation_desc = :RESERVATION_DESC, "
    "bulk_id = :BULK_ID WHERE table_id = :TABLE_ID AND reservation_id = :RESERVATION_ID;";

// ---- listings ---------------------------------------------------------------

int TDataBaseModule::ReservationsGet(int tableId, std::string& strJSON, TDateTime startDateTime,
                                     TDateTime endDateTime) {
  strJSON.clear();
  try {
    FReservationsSelect.ClearBindings();
    FReservationsSelect.BindInt("TABLE_ID", tableId);
    FReservationsSelect.BindText("START_DATETIME", DateTimeToStoreText(startDateTime));
    FReservationsSelect.BindText("END_DATETIME", DateTimeToStoreText(endDateTime));
    FReservationsSelect.BindText("FROM_SHORT",
                                 DateBefore(startDateTime, kReservationShortSpanDays));
    FReservationsSelect.BindText("FROM_MONTH",
                                 DateBefore(startDateTime, kReservationMonthSpanDays));
  } catch (...) {
    return FailureStatus();
  }
  TReservationListing listing;
  return QueryToJSON(FReservationsSelect, kArrayKey, strJSON, listing.Form());
}

int TDataBaseModule::ReservationsGetLastUse(int tableId, std::string& strJSON, TDateTime dateTime) {
  strJSON.clear();
  try {
    FReservationSelectLastUses.ClearBindings();
    FReservationSelectLastUses.BindInt("TABLE_ID", tableId);
    FReservationSelectLastUses.BindText("DATETIME", DateTimeToStoreText(dateTime));
  } catch (...) {
    return FailureStatus();
  }
  TReservationListing listing;
  return QueryToJSON(FReservationSelectLastUses, kArrayKey, strJSON, listing.Form());
}

TDateTime TDataBaseModule::ReservationsLastModified() {
  return ReadLastModified("Reservations");
}

// ---- writes -----------------------------------------------------------------

int TDataBaseModule::ReservationsPost(int tableId, std::string_view strJSON) {
  // Every element names its user and its range itself: an element that leaves
  // one out is refused rather than given another element's value.
  std::vector<TReservationElement> elements;
  if (int status = ReadElements(strJSON, elements, /*oneChange=*/false)) return status;
  size_t rowCount = 0;
  for (const auto& e : elements) rowCount += e.itemIds.size();
  if (rowCount == 0) return 400;

  try {
    TReservationParams params(FReservationsInsert);
    TTransaction transaction(FConnection, /*immediate=*/true);
    const int64_t newestBefore = ReservationsNewestId();
    for (const auto& e : elements) {
      if (e.itemIds.empty()) continue;
      int64_t bulkId = e.itemIds.size() > 1 ? kBulkMarker : 0;
      std::vector<std::vector<TValue>> rows;
      rows.reserve(e.itemIds.size());
      for (int32_t itemId : e.itemIds) rows.push_back(params.Row(tableId, itemId, e, bulkId));
      FReservationsInsert.ExecuteBatch(rows);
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

int TDataBaseModule::ReservationsPut(int tableId, std::string_view strJSON) {
  // All elements make one change: item ids of every element, every other
  // member from the last element that gives it.
  // A change names its reservation, its user and its range; an empty array
  // or a change without reservation_id names nothing to change: 400.
  std::vector<TReservationElement> elements;
  if (int status = ReadElements(strJSON, elements, /*oneChange=*/true)) return status;
  const TReservationElement& change = elements.front();
  if (!change.reservationId) return 400;

  try {
    TReservationParams params(FReservationsUpdate);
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
      rows.push_back(params.Row(tableId, change.itemIds[k], change, bulkId,
                                bulkId != 0 ? bulkRows[k] : *change.reservationId));
    int64_t changed = FReservationsUpdate.ExecuteBatch(rows);
    ReservationsRejectOverlaps(
        tableId, bulkId != 0 ? bulkRows : std::vector{int64_t{*change.reservationId}});
    transaction.Commit();
    return changed > 0 ? 204 : 404;
  } catch (...) {
    return FailureStatus();
  }
}

int TDataBaseModule::ReservationsErase(int tableId, int reservationId) {
  try {
    TTransaction transaction(FConnection, /*immediate=*/true);
    TStatement bulkLookup(
        FConnection, "SELECT bulk_id FROM reservations WHERE reservation_id = :RESERVATION_ID");
    bulkLookup.BindInt("RESERVATION_ID", reservationId);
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
      deleteOne.BindInt("TABLE_ID", tableId);
      deleteOne.BindInt("RESERVATION_ID", reservationId);
      deleted = deleteOne.Execute();
    }
    transaction.Commit();
    return deleted > 0 ? 204 : 404;
  } catch (...) {
    return FailureStatus();
  }
}

}  // namespace kavreno
