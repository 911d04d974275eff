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

const char* const TDataBaseModule::SQLUsersSelect =
    "SELECT user_id, user_account, user_prefix, user_name, user_ruby, user_suffix, user_desc, "
    "user_series "
    "FROM Users "
    "WHERE disable = 0 "
    "ORDER BY view_no;";

const char* const TDataBaseModule::SQLUserSelectFromId =
    "SELECT user_id, user_account, user_prefix, user_name, user_ruby, user_suffix, user_desc, "
    "user_series "
    "FROM Users "
    "WHERE user_id = :USER_ID "
    "AND disable = 0;";

const char* const TDataBaseModule::SQLUserSelectFromAccount =
    "SELECT user_id, user_account, user_prefix, user_name, user_ruby, user_suffix, user_desc, "
    "user_series "
    "FROM Users "
    "WHERE user_account = :USER_ACCOUNT "
    "AND disable = 0;";

int TDataBaseModule::UsersGet(std::string& StrJSON) {
  return QueryToJSON(UsersSelect, kArrayKey, StrJSON);
}

int TDataBaseModule::UsersGetWithDisable(std::string& StrJSON) {
  TStatement query(FConnection, kUsersSelectWithDisable);
  return QueryToJSON(query, kArrayKey, StrJSON);
}

int TDataBaseModule::UserGetFromId(int64_t UserId, std::string& StrJSON) {
  StrJSON.clear();
  try {
    UserSelectFromId.BindInt("USER_ID", UserId);
  } catch (...) {
    return FailureStatus();
  }
  return QueryToJSON(UserSelectFromId, kArrayKey, StrJSON);
}

int TDataBaseModule::UserGetFromAccount(std::string_view UserAccount, std::string& StrJSON) {
  StrJSON.clear();
  try {
    UserSelectFromAccount.BindText("USER_ACCOUNT", std::string(UserAccount));
  } catch (...) {
    return FailureStatus();
  }
  return QueryToJSON(UserSelectFromAccount, kArrayKey, StrJSON);
}

int TDataBaseModule::UsersPost(std::string_view StrJSON) {
  TStatement query(FConnection, kUsersInsert);
  return BatchInsert(query, StrJSON, kArrayKey, UserTextTypes());
}

int TDataBaseModule::UsersPut(std::string_view StrJSON) {
  TStatement query(FConnection, kUsersUpdate);
  return BatchUpdate(query, StrJSON, kArrayKey, UserTextTypes());
}

int TDataBaseModule::UsersPutOrder(std::string_view StrJSON) {
  return ReorderRows("Users", "user_id", kArrayKey, StrJSON);
}

int TDataBaseModule::UsersErase(int64_t UserId) {
  return EraseRow("Users", "user_id", UserId);
}

TDateTime TDataBaseModule::UsersLastModified() {
  return ReadLastModified("Users");
}

}  // namespace kavreno
