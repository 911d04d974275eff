// Reservation tables: the collections of bookable things (rooms, vehicles,
// equipment) that items and reservations belong to. Their settings are only
// stored and returned; booking never consults them.

#include "store/DataBase.h"

namespace kavreno {

namespace {

constexpr std::string_view kArrayKey = "tables";

constexpr const char* kReservationTablesSelectWithDisable =
    "SELECT table_id, table_name, table_custom, table_uri, table_desc, item_name, item_bulk, "
    "duration_days, disable FROM ReservationTables ORDER BY view_no;";

constexpr const char* kReservationTablesInsert =
    "INSERT INTO ReservationTables ( table_name, table_custom, table_uri, table_desc, item_name, "
    "item_bulk, duration_days) VALUES (:table_name, :table_custom, :table_uri, :table_desc, "
    ":item_name, :item_bulk, :duration_days);";

constexpr const char* kReservationTablesUpdate =
    "UPDATE ReservationTables SET table_name = :table_name, table_custom = :table_custom, "
    "table_uri = :table_uri, table_desc = :table_desc, item_name = :item_name, item_bulk = "
    ":item_bulk, duration_days = :duration_days, disable = :disable WHERE table_id = :table_id;";

// table_custom is an integer column written as text: a number or a numeric
// text is stored as an integer by the column's affinity. disable and table_id
// keep the type of their JSON value.
const TParamTypes& ReservationTableTypes() {
  static const TParamTypes types = {
      {"TABLE_NAME", TMemberType::Text},       {"TABLE_CUSTOM", TMemberType::Text},
      {"TABLE_URI", TMemberType::Text},        {"TABLE_DESC", TMemberType::Text},
      {"ITEM_NAME", TMemberType::Text},        {"ITEM_BULK", TMemberType::Integer},
      {"DURATION_DAYS", TMemberType::Integer},
  };
  return types;
}

}  // namespace

const char* const TDataBaseModule::kReservationTablesSelectSQL =
    "SELECT table_id, table_name, table_custom, table_uri, table_desc, item_name, item_bulk, "
    "duration_days FROM ReservationTables WHERE disable = 0 ORDER BY view_no;";

// A disabled table is not found by its id either.
const char* const TDataBaseModule::kReservationTableSelectSQL =
    "SELECT table_id, table_name, table_custom, table_uri, table_desc, item_name, item_bulk, "
    "duration_days FROM ReservationTables WHERE disable = 0 AND table_id = :TABLE_ID;";

int TDataBaseModule::ReservationTablesGet(std::string& strJSON) {
  return QueryToJSON(FReservationTablesSelect, kArrayKey, strJSON);
}

int TDataBaseModule::ReservationTableGet(int tableId, std::string& strJSON) {
  strJSON.clear();
  try {
    FReservationTableSelect.BindInt("TABLE_ID", tableId);
  } catch (...) {
    return FailureStatus();
  }
  return QueryToJSON(FReservationTableSelect, kArrayKey, strJSON);
}

int TDataBaseModule::ReservationTablesGetWithDisable(std::string& strJSON) {
  TStatement query(FConnection, kReservationTablesSelectWithDisable);
  return QueryToJSON(query, kArrayKey, strJSON);
}

int TDataBaseModule::ReservationTablesPost(std::string_view strJSON) {
  TStatement query(FConnection, kReservationTablesInsert);
  return BatchInsert(query, strJSON, kArrayKey, ReservationTableTypes());
}

int TDataBaseModule::ReservationTablesPut(std::string_view strJSON) {
  TStatement query(FConnection, kReservationTablesUpdate);
  return BatchUpdate(query, strJSON, kArrayKey, ReservationTableTypes());
}

int TDataBaseModule::ReservationTablesPutOrder(std::string_view strJSON) {
  return ReorderRows("ReservationTables", "table_id", kArrayKey, strJSON);
}

int TDataBaseModule::ReservationTablesErase(int tableId) {
  return EraseRow("ReservationTables", "table_id", tableId);
}

TDateTime TDataBaseModule::ReservationTablesLastModified() {
  return ReadLastModified("ReservationTables");
}

}  // namespace kavreno
