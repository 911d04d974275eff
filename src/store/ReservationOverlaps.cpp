// Overlaps refused: with the office's RejectOverlaps setting on, a booking or
// change is checked after its rows are written and before its transaction
// commits. The write transaction holds the write lock from its start, so no
// other writer can book the same slot between the check and the commit.

#include <sqlite3.h>

#include <cstdint>
#include <string>
#include <vector>

#include "store/DataBase.h"

namespace kavreno {

namespace {

// Refused as a constraint of the store is refused: 409, rolled back.
class EReservationOverlap : public EDatabaseError {
 public:
  explicit EReservationOverlap(const std::string& message)
      : EDatabaseError(SQLITE_CONSTRAINT, message) {}
};

// One row W that was written and one enabled row O of the same item (on the
// same table, which serves the lookup by item_id and end from an index) whose
// range overlaps W's: each starts before the other ends, so ranges whose ends
// touch do not overlap. A bulk's own rows never conflict with each other.
#define KAVRENO_OVERLAP_SELECT                                                                 \
  "SELECT W.item_id, I.item_name, O.reservation_id, O.start_datetime, O.end_datetime "         \
  "FROM Reservations AS W JOIN Reservations AS O ON O.table_id = W.table_id AND O.item_id = "  \
  "W.item_id AND O.end_datetime > W.start_datetime AND O.start_datetime < W.end_datetime AND " \
  "O.reservation_id <> W.reservation_id AND O.disable = 0 AND NOT (W.bulk_id <> 0 AND "        \
  "O.bulk_id = W.bulk_id) LEFT JOIN Items AS I ON I.item_id = W.item_id WHERE W.disable = 0 AND "

constexpr const char* kOverlapOfInserted =
    KAVRENO_OVERLAP_SELECT "W.reservation_id > :INSERTED_AFTER ORDER BY W.reservation_id LIMIT 1";
// The unary + keeps the table's index off W: the changed rows are found by
// their ids, not by walking every row of the table.
constexpr const char* kOverlapOfChanged = KAVRENO_OVERLAP_SELECT
    "W.reservation_id IN (SELECT value FROM json_each(:CHANGED_IDS)) AND +W.table_id = :TABLE_ID "
    "ORDER BY W.reservation_id LIMIT 1";
#undef KAVRENO_OVERLAP_SELECT

// A stored date-time as ISO 8601 with the local offset; the stored text as
// it is when it does not read.
std::string ShownDateTime(const std::string& stored) {
  try {
    return LocalToISO8601(FieldAsDateTime(stored));
  } catch (const EConvertError&) {
    return stored;
  }
}

// Throws EReservationOverlap, with its detail in `detail`, when the query
// finds an overlap. A row O above insertedAfter belongs to the same request.
void ThrowOnOverlap(TStatement& query, int64_t insertedAfter, std::string& detail) {
  if (!query.Step()) return;
  const int64_t itemId = query.ColumnInt(0);
  // Built by appending: g++ 12 warns falsely (-Wrestrict) on some chains of +.
  const std::string name = query.ColumnIsNull(1) ? std::string() : query.ColumnText(1);
  std::string item;
  if (name.empty())
    item.append("Item ").append(std::to_string(itemId));
  else
    item.append("\"").append(name).append("\" (item ").append(std::to_string(itemId)).append(")");
  const int64_t otherId = query.ColumnInt(2);
  std::string range = ShownDateTime(query.ColumnText(3));
  range.append(" to ").append(ShownDateTime(query.ColumnText(4)));
  detail = item;
  if (otherId > insertedAfter)
    detail.append(" is booked twice in this request over overlapping times (")
        .append(range)
        .append("); nothing was stored.");
  else
    detail.append(" is already booked from ")
        .append(range)
        .append(" (reservation ")
        .append(std::to_string(otherId))
        .append("); nothing was stored.");
  query.Reset();
  throw EReservationOverlap(detail);
}

}  // namespace

int64_t TDataBaseModule::ReservationsNewestId() {
  if (!FRejectOverlaps) return 0;
  return FConnection.QueryInt("SELECT COALESCE(MAX(reservation_id), 0) FROM Reservations");
}

void TDataBaseModule::ReservationsRejectOverlaps(int64_t insertedAfter) {
  if (!FRejectOverlaps) return;
  TStatement query(FConnection, kOverlapOfInserted);
  query.BindInt("INSERTED_AFTER", insertedAfter);
  ThrowOnOverlap(query, insertedAfter, FProblemDetail);
}

void TDataBaseModule::ReservationsRejectOverlaps(int tableId,
                                                 const std::vector<int64_t>& changedIds) {
  if (!FRejectOverlaps || changedIds.empty()) return;
  std::string ids = "[";
  for (int64_t id : changedIds) {
    if (ids.size() > 1) ids += ',';
    ids += std::to_string(id);
  }
  ids += ']';
  TStatement query(FConnection, kOverlapOfChanged);
  query.BindInt("TABLE_ID", tableId);
  query.BindText("CHANGED_IDS", ids);
  // No row of a change is new: every other row counts as stored before.
  ThrowOnOverlap(query, INT64_MAX, FProblemDetail);
}

}  // namespace kavreno
