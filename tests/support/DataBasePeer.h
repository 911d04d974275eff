#pragma once
// Gives tests the data module's shared routines, which are private to it.

#include "store/DataBase.h"

namespace kavreno {

class TDataBaseModulePeer {
 public:
  explicit TDataBaseModulePeer(TDataBaseModule& module) : FModule(module) {}

  int QueryToJSON(TStatement& query, std::string_view arrayKey, std::string& out) {
    return FModule.QueryToJSON(query, arrayKey, out);
  }
  int BatchInsert(TStatement& query, std::string_view body, std::string_view arrayKey,
                  const TParamTypes& types = {}) {
    return FModule.BatchInsert(query, body, arrayKey, types);
  }
  int BatchUpdate(TStatement& query, std::string_view body, std::string_view arrayKey,
                  const TParamTypes& types = {}) {
    return FModule.BatchUpdate(query, body, arrayKey, types);
  }
  int ReorderRows(std::string_view tableName, std::string_view keyColumn, std::string_view arrayKey,
                  std::string_view body) {
    return FModule.ReorderRows(tableName, keyColumn, arrayKey, body);
  }
  int EraseRow(std::string_view tableName, std::string_view keyColumn, int64_t id) {
    return FModule.EraseRow(tableName, keyColumn, id);
  }
  TDateTime ReadLastModified(std::string_view tableName) {
    return FModule.ReadLastModified(tableName);
  }
  // The SQL of the reservation listings, for their query plans.
  static const char* ReservationsSelectSQL() { return TDataBaseModule::kReservationsSelectSQL; }
  static const char* ReservationSelectLastUsesSQL() {
    return TDataBaseModule::kReservationSelectLastUsesSQL;
  }
  // Call only inside a catch block.
  static int FailureStatus() { return TDataBaseModule::FailureStatus(); }

 private:
  TDataBaseModule& FModule;
};

}  // namespace kavreno
