// In/out boards and whereabouts: two small ordered lists. Boards group the
// users of the attendance listing; whereabouts are only a menu of texts that
// clients offer, stored, ordered and returned.

#include "store/DataBase.h"

namespace kavreno {

namespace {

constexpr std::string_view kBoardsKey = "inoutboards";
constexpr std::string_view kWhereaboutsKey = "whereabouts";

constexpr const char* kInoutboardsSelectWithDisable =
    "SELECT board_id, board_name, disable FROM Inoutboards ORDER BY view_no;";

constexpr const char* kInoutboardsInsert =
    "INSERT INTO Inoutboards(board_name)VALUES(:board_name);";

constexpr const char* kInoutboardsUpdate =
    "UPDATE Inoutboards SET "
    "board_name = :board_name, disable = :disable "
    "WHERE board_id = :board_id;";

constexpr const char* kWhereaboutsSelectWithDisable =
    "SELECT whereabouts_id, whereabouts, optGroup, disable "
    "FROM Whereabouts ORDER BY view_no;";

constexpr const char* kWhereaboutsInsert =
    "INSERT INTO Whereabouts(whereabouts, optGroup)VALUES(:whereabouts, :optGroup);";

constexpr const char* kWhereaboutsUpdate =
    "UPDATE Whereabouts SET whereabouts = :whereabouts, disable = :disable, optGroup = :optGroup "
    "WHERE whereabouts_id = :whereabouts_id;";

// The names are text whatever their JSON type; every other member keeps the
// type of its JSON value.
const TParamTypes& BoardTypes() {
  static const TParamTypes types = {{"BOARD_NAME", TMemberType::Text}};
  return types;
}

const TParamTypes& WhereaboutsTypes() {
  static const TParamTypes types = {{"WHEREABOUTS", TMemberType::Text}};
  return types;
}

}  // namespace

// The seed board has no position and so sorts before every numbered board.
const char* const TDataBaseModule::kInoutboardsSelectSQL =
    "SELECT board_id, board_name FROM Inoutboards WHERE disable = 0 ORDER BY view_no;";

const char* const TDataBaseModule::kWhereaboutsSelectSQL =
    "SELECT whereabouts_id, whereabouts, optGroup FROM Whereabouts WHERE disable = 0 ORDER BY "
    "view_no;";

// ---- In/out boards ----------------------------------------------------------

int TDataBaseModule::InoutboardsGet(std::string& strJSON) {
  return QueryToJSON(FInoutboardsSelect, kBoardsKey, strJSON);
}

int TDataBaseModule::InoutboardsGetWithDisable(std::string& strJSON) {
  TStatement query(FConnection, kInoutboardsSelectWithDisable);
  return QueryToJSON(query, kBoardsKey, strJSON);
}

int TDataBaseModule::InoutboardsPost(std::string_view strJSON) {
  TStatement query(FConnection, kInoutboardsInsert);
  return BatchInsert(query, strJSON, kBoardsKey, BoardTypes());
}

int TDataBaseModule::InoutboardsPut(std::string_view strJSON) {
  TStatement query(FConnection, kInoutboardsUpdate);
  return BatchUpdate(query, strJSON, kBoardsKey, BoardTypes());
}

int TDataBaseModule::InoutboardsPutOrder(std::string_view strJSON) {
  return ReorderRows("Inoutboards", "board_id", kBoardsKey, strJSON);
}

int TDataBaseModule::InoutboardsErase(int boardId) {
  return EraseRow("Inoutboards", "board_id", boardId);
}

TDateTime TDataBaseModule::InoutboardsLastModified() {
  return ReadLastModified("Inoutboards");
}

// ---- Whereabouts ------------------------------------------------------------

int TDataBaseModule::WhereaboutsGet(std::string& strJSON) {
  return QueryToJSON(FWhereaboutsSelect, kWhereaboutsKey, strJSON);
}

int TDataBaseModule::WhereaboutsGetWithDisable(std::string& strJSON) {
  TStatement query(FConnection, kWhereaboutsSelectWithDisable);
  return QueryToJSON(query, kWhereaboutsKey, strJSON);
}

int TDataBaseModule::WhereaboutsPost(std::string_view strJSON) {
  TStatement query(FConnection, kWhereaboutsInsert);
  return BatchInsert(query, strJSON, kWhereaboutsKey, WhereaboutsTypes());
}

int TDataBaseModule::WhereaboutsPut(std::string_view strJSON) {
  TStatement query(FConnection, kWhereaboutsUpdate);
  return BatchUpdate(query, strJSON, kWhereaboutsKey, WhereaboutsTypes());
}

int TDataBaseModule::WhereaboutsPutOrder(std::string_view strJSON) {
  return ReorderRows("Whereabouts", "whereabouts_id", kWhereaboutsKey, strJSON);
}

int TDataBaseModule::WhereaboutsErase(int whereaboutsId) {
  return EraseRow("Whereabouts", "whereabouts_id", whereaboutsId);
}

TDateTime TDataBaseModule::WhereaboutsLastModified() {
  return ReadLastModified("Whereabouts");
}

}  // namespace kavreno
