// Items: the bookable things of one reservation table. Every call names the
// table; an item never moves to another table through these operations.
// Unlike the other resources, the write bodies' member names are compared
// exactly, and item_id and disable must be JSON integers.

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

// The members an element may carry, each with the parameter it sets, names
// compared exactly. A statement without that parameter (the insert has no
// ITEM_ID or DISABLE) does not read the member at all.
constexpr TBodyMember kItemMembers[] = {
    {"item_id", "ITEM_ID", TMemberType::Int32, TNameMatch::Exact},
    {"item_name", "ITEM_NAME", TMemberType::Text, TNameMatch::Exact},
    {"item_desc", "ITEM_DESC", TMemberType::Text, TNameMatch::Exact},
    {"disable", "DISABLE", TMemberType::Int32, TNameMatch::Exact},
};

// The query's parameter rows for the body's "items", TABLE_ID set to tableId:
// 0, or 400 when the body is unusable (ReadBody). Throws EJSONParseError when
// the body breaks before the array.
int ReadItemRows(TStatement& query, int tableId, std::string_view body,
                 std::vector<std::vector<TValue>>& rows) {
  const std::vector<TBodyMember> members = MembersOfStatement(query, kItemMembers);
  std::vector<TBodyRow> read;
  if (int status = ReadBody(body, kArrayKey, members, {}, read)) return status;
  rows = ParamRows(query, members, read);
  if (const int tableIndex = query.ParamIndex("TABLE_ID"); tableIndex > 0)
    for (auto& row : rows) row[static_cast<size_t>(tableIndex - 1)] = TValue::Int(tableId);
  return 0;
}

}  // namespace

const char* const TDataBaseModule::kItemsSelectSQL =
    "SELECT item_id, item_name, item_desc FROM Items WHERE disable = 0 AND table_id = :TABLE_ID "
    "ORDER BY view_no;";

int TDataBaseModule::ItemsGet(int tableId, std::string& strJSON) {
  strJSON.clear();
  try {
    FItemsSelect.BindInt("TABLE_ID", tableId);
  } catch (...) {
    return FailureStatus();
  }
  return QueryToJSON(FItemsSelect, kArrayKey, strJSON);
}

int TDataBaseModule::ItemsGetWithDisable(int tableId, std::string& strJSON) {
  strJSON.clear();
  try {
    TStatement query(FConnection, kItemsSelectWithDisable);
    query.BindInt("TABLE_ID", tableId);
    return QueryToJSON(query, kArrayKey, strJSON);
  } catch (...) {
    return FailureStatus();
  }
}

int TDataBaseModule::ItemsPost(int tableId, std::string_view strJSON) {
  TStatement query(FConnection, kItemsInsert);
  std::vector<std::vector<TValue>> rows;
  try {
    if (int status = ReadItemRows(query, tableId, strJSON, rows)) return status;
  } catch (...) {
    return FailureStatus();
  }
  return ExecuteParamRows(query, rows, TBatchKind::Insert);
}

int TDataBaseModule::ItemsPut(int tableId, std::string_view strJSON) {
  TStatement query(FConnection, kItemsUpdate);
  std::vector<std::vector<TValue>> rows;
  try {
    if (int status = ReadItemRows(query, tableId, strJSON, rows)) return status;
  } catch (...) {
    return FailureStatus();
  }
  return ExecuteParamRows(query, rows, TBatchKind::Update);
}

int TDataBaseModule::ItemsPutOrder(std::string_view strJSON) {
  return ReorderRows("Items", "item_id", "Items", strJSON);
}

int TDataBaseModule::ItemsErase(int tableId, int itemId) {
  try {
    TStatement erase(FConnection, kItemsDelete);
    erase.BindInt("TABLE_ID", tableId);
    erase.BindInt("ITEM_ID", itemId);
    return erase.Execute() == 0 ? 404 : 204;
  } catch (...) {
    return FailureStatus();
  }
}

TDateTime TDataBaseModule::ItemsLastModified() {
  return ReadLastModified("Items");
}

}  // namespace kavreno
