// Items: the bookable things of one reservation table. Every call names the
// table; an item never moves to another table through these operations.
// Unlike the other resources, the write bodies' member names are compared
// exactly, and item_id and disable must be JSON integers.

#include <cstdint>
#include <limits>

#include "store/DataBase.h"

namespace kavreno {

namespace {

constexpr std::string_view kArrayKey = "items";

constexpr const char* kItemsSelectWithDisable =
    "SELECT item_id, item_name, item_desc, disable FROM Items WHERE table_id = :TABLE_ID ORDER "
    "BY view_no;";

constexpr const char* kItemsInsert =
    "INSERT INTO Items( table_id, item_name, item_desc) VALUES(:TABLE_ID, :ITEM_NAME, "
    ":ITEM_DESC);";

constexpr const char* kItemsUpdate =
    "UPDATE Items SET item_name = :ITEM_NAME, item_desc = :ITEM_DESC, disable = :DISABLE WHERE "
    "table_id = :TABLE_ID AND item_id = :ITEM_ID;";

constexpr const char* kItemsDelete =
    "DELETE FROM Items WHERE table_id = :TABLE_ID AND item_id = :ITEM_ID;";

// The members an element may carry, each with the parameter it sets. A
// statement without that parameter (the insert has no ITEM_ID or DISABLE)
// ignores the member.
struct TItemMember {
  const char* name;
  const char* param;
  bool integer;  // read as a 32-bit integer, else as text
};
constexpr TItemMember kItemMembers[] = {
    {"item_id", "ITEM_ID", true},
    {"item_name", "ITEM_NAME", false},
    {"item_desc", "ITEM_DESC", false},
    {"disable", "DISABLE", true},
};

// A JSON integer in the 32-bit range, or null; anything else (a numeric
// string included) cannot be read as an integer.
std::optional<TValue> IntegerValue(const TJSONMemberValue& member) {
  if (member.kind != TJSONMemberValue::Kind::Scalar) return std::nullopt;
  const TJSONScalar& v = member.scalar;
  if (v.kind == TJSONScalar::Kind::Null) return TValue::Null();
  if (v.kind != TJSONScalar::Kind::Int || v.integer < std::numeric_limits<int32_t>::min() ||
      v.integer > std::numeric_limits<int32_t>::max())
    return std::nullopt;
  return TValue::Int(v.integer);
}

using TTextValue = std::optional<TValue> (*)(const TJSONMemberValue&, TParamType);

// One parameter row per element of the body's "items" array, TABLE_ID set to
// tableId and every other parameter from the member of exactly its name (NULL
// when there is none). False when the body is unusable: no array, an empty
// one, an element that is not an object, a value that cannot be read. Throws
// EJSONParseError when the body breaks before the array.
bool ReadItemRows(TStatement& query, int tableId, std::string_view body, TTextValue textValue,
                  std::vector<std::vector<TValue>>& rows) {
  rows.clear();
  const auto count = static_cast<size_t>(query.ParamCount());
  const int tableIndex = query.ParamIndex("TABLE_ID");
  int memberIndex[std::size(kItemMembers)];
  for (size_t m = 0; m < std::size(kItemMembers); ++m)
    memberIndex[m] = query.ParamIndex(kItemMembers[m].param);

  bool readable = true;
  TJSONReaderPack reader(body);
  const auto result = reader.ReadArrayMember(kArrayKey, [&](TJSONRow& element) {
    std::vector<TValue> row(count);
    if (tableIndex > 0) row[static_cast<size_t>(tableIndex - 1)] = TValue::Int(tableId);
    for (const TJSONMember& member : element) {
      for (size_t m = 0; m < std::size(kItemMembers); ++m) {
        if (member.key != kItemMembers[m].name) continue;
        if (memberIndex[m] <= 0) break;
        std::optional<TValue> value = kItemMembers[m].integer
                                          ? IntegerValue(member.value)
                                          : textValue(member.value, TParamType::Text);
        if (!value) {
          readable = false;
          return false;
        }
        row[static_cast<size_t>(memberIndex[m] - 1)] = std::move(*value);
        break;
      }
    }
    rows.push_back(std::move(row));
    return true;
  });
  if (result != TJSONReaderPack::TArrayRead::Ok || !readable || rows.empty()) {
    rows.clear();
    return false;
  }
  return true;
}

}  // namespace

const char* const TDataBaseModule::SQLItemsSelect =
    "SELECT item_id, item_name, item_desc FROM Items WHERE disable = 0 AND table_id = :TABLE_ID "
    "ORDER BY view_no;";

int TDataBaseModule::ItemsGet(int TableId, std::string& StrJSON) {
  StrJSON.clear();
  try {
    ItemsSelect.BindInt("TABLE_ID", TableId);
  } catch (...) {
    return FailureStatus();
  }
  return QueryToJSON(ItemsSelect, kArrayKey, StrJSON);
}

int TDataBaseModule::ItemsGetWithDisable(int TableId, std::string& StrJSON) {
  StrJSON.clear();
  try {
    TStatement query(FConnection, kItemsSelectWithDisable);
    query.BindInt("TABLE_ID", TableId);
    return QueryToJSON(query, kArrayKey, StrJSON);
  } catch (...) {
    return FailureStatus();
  }
}

int TDataBaseModule::ItemsPost(int TableId, std::string_view StrJSON) {
  TStatement query(FConnection, kItemsInsert);
  std::vector<std::vector<TValue>> rows;
  try {
    if (!ReadItemRows(query, TableId, StrJSON, &TDataBaseModule::ParamValue, rows)) return 400;
  } catch (...) {
    return FailureStatus();
  }
  return ExecuteParamRows(query, rows, TBatchKind::Insert);
}

int TDataBaseModule::ItemsPut(int TableId, std::string_view StrJSON) {
  TStatement query(FConnection, kItemsUpdate);
  std::vector<std::vector<TValue>> rows;
  try {
    if (!ReadItemRows(query, TableId, StrJSON, &TDataBaseModule::ParamValue, rows)) return 400;
  } catch (...) {
    return FailureStatus();
  }
  return ExecuteParamRows(query, rows, TBatchKind::Update);
}

int TDataBaseModule::ItemsPutOrder(std::string_view StrJSON) {
  return ReorderRows("Items", "item_id", "Items", StrJSON);
}

int TDataBaseModule::ItemsErase(int TableId, int ItemId) {
  try {
    TStatement erase(FConnection, kItemsDelete);
    erase.BindInt("TABLE_ID", TableId);
    erase.BindInt("ITEM_ID", ItemId);
    return erase.Execute() == 0 ? 404 : 204;
  } catch (...) {
    return FailureStatus();
  }
}

TDateTime TDataBaseModule::ItemsLastModified() {
  return ReadLastModified("Items");
}

}  // namespace kavreno
