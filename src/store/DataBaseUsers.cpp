// Users: the people who make reservations and appear on the in/out board.

#include "store/DataBase.h"

namespace kavreno {

namespace {

constexpr std::string_view kArrayKey = "users";

constexpr const char* kUsersSelectWithDisable =
    "SELECT user_id, user_account, user_prefix, user_name, user_ruby, user_suffix, user_desc, "
    "user_series, disable "
    "FROM Users "
    "ORDER BY view_no;";

constexpr const char* kUsersInsert =
    "INSERT INTO "
    "Users(  user_account,  user_prefix,  user_name,  user_ruby,  user_suffix,  user_desc,  "
    "user_series) "
    "VALUES(:user_account, :user_prefix, :user_name, :user_ruby, :user_suffix, :user_desc, "
    ":user_series);";

// Every text column is assigned, so the modification trigger fires on each
// update even when no value changes.
constexpr const char* kUsersUpdate =
    "UPDATE Users SET "
    "user_account = :user_account, "
    "user_prefix = :user_prefix, "
    "user_name = :user_name, "
    "user_ruby = :user_ruby, "
    "user_suffix = :user_suffix, "
    "user_desc = :user_desc, "
    "user_series = :user_series, "
    "disable = :disable "
    "WHERE user_id = :user_id";

// The seven text columns take numbers and literals as their text; disable and
// user_id keep the type of their JSON value.
const TParamTypes& UserTextTypes() {
  static const TParamTypes types = {
      {"USER_ACCOUNT", TMemberType::Text}, {"USER_PREFIX", TMemberType::Text},
      {"USER_NAME", TMemberType::Text},    {"USER_RUBY", TMemberType::Text},
      {"USER_SUFFIX", TMemberType::Text},  {"USER_DESC", TMemberType::Text},
      {"USER_SERIES", TMemberType::Text},
  };
  return types;
}

}  // namespace

const char* const TDataBaseModule::kUsersSelectSQL =
    "SELECT user_id, user_account, user_prefix, user_name, user_ruby, user_suffix, user_desc, "
    "user_series "
    "FROM Users "
    "WHERE disable = 0 "
    "ORDER BY view_no;";

const char* const TDataBaseModule::kUserSelectFromIdSQL =
    "SELECT user_id, user_account, user_prefix, user_name, user_ruby, user_suffix, user_desc, "
    "user_series "
    "FROM Users "
    "WHERE user_id = :USER_ID "
    "AND disable = 0;";

const char* const TDataBaseModule::kUserSelectFromAccountSQL =
    "SELECT user_id, user_account, user_prefix, user_name, user_ruby, user_suffix, user_desc, "
    "user_series "
    "FROM Users "
    "WHERE user_account = :USER_ACCOUNT "
    "AND disable = 0;";

int TDataBaseModule::UsersGet(std::string& strJSON) {
  return QueryToJSON(FUsersSelect, kArrayKey, strJSON);
}

int TDataBaseModule::UsersGetWithDisable(std::string& strJSON) {
  TStatement query(FConnection, kUsersSelectWithDisable);
  return QueryToJSON(query, kArrayKey, strJSON);
}

int TDataBaseModule::UserGetFromId(int64_t userId, std::string& strJSON) {
  strJSON.clear();
  try {
    FUserSelectFromId.BindInt("USER_ID", userId);
  } catch (...) {
    return FailureStatus();
  }
  return QueryToJSON(FUserSelectFromId, kArrayKey, strJSON);
}

int TDataBaseModule::UserGetFromAccount(std::string_view userAccount, std::string& strJSON) {
  strJSON.clear();
  try {
    FUserSelectFromAccount.BindText("USER_ACCOUNT", std::string(userAccount));
  } catch (...) {
    return FailureStatus();
  }
  return QueryToJSON(FUserSelectFromAccount, kArrayKey, strJSON);
}

int TDataBaseModule::UsersPost(std::string_view strJSON) {
  TStatement query(FConnection, kUsersInsert);
  return BatchInsert(query, strJSON, kArrayKey, UserTextTypes());
}

int TDataBaseModule::UsersPut(std::string_view strJSON) {
  TStatement query(FConnection, kUsersUpdate);
  return BatchUpdate(query, strJSON, kArrayKey, UserTextTypes());
}

int TDataBaseModule::UsersPutOrder(std::string_view strJSON) {
  return ReorderRows("Users", "user_id", kArrayKey, strJSON);
}

int TDataBaseModule::UsersErase(int64_t userId) {
  return EraseRow("Users", "user_id", userId);
}

TDateTime TDataBaseModule::UsersLastModified() {
  return ReadLastModified("Users");
}

}  // namespace kavreno
