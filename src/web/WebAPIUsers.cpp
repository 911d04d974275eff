// The users of the office: GET, POST, PUT and DELETE /v0/users and
// PUT /v0/users/order.

#include "web/Endpoint.h"
#include "web/WebAPI.h"

namespace kavreno {

// The first key present decides: user_id, user_account, with_disable (only 1
// is accepted; any other integer answers 400 without reading), else the
// listing of enabled users.
void TWebAPIModule::WebAPIModuleUsersGetAction(const TWebRequest& request, TWebResponse& response) {
  auto choose = [this, &request]() -> TReadChoice {
    if (HasQueryKey(request, "user_id"))
      return TReadChoice::Reusable([this, &request](std::string& strJSON) {
        return FDataBaseModule.UserGetFromId(QueryInt(request, "user_id"), strJSON);
      });
    if (HasQueryKey(request, "user_account"))
      return TReadChoice::Reusable([this, &request](std::string& strJSON) {
        return FDataBaseModule.UserGetFromAccount(QueryText(request, "user_account"), strJSON);
      });
    if (HasQueryKey(request, "with_disable")) {
      if (QueryInt(request, "with_disable") != 1) return TReadChoice::Answer(400);
      return TReadChoice::Reusable(
          [this](std::string& strJSON) { return FDataBaseModule.UsersGetWithDisable(strJSON); });
    }
    return TReadChoice::Reusable(
        [this](std::string& strJSON) { return FDataBaseModule.UsersGet(strJSON); });
  };
  ReadPattern(FDataBaseModule, request, response, &TDataBaseModule::UsersLastModified, {},
              TReadChooser(choose));
}

void TWebAPIModule::WebAPIModuleUsersPostAction(const TWebRequest& request,
                                                TWebResponse& response) {
  WritePattern(request, response, {}, TAnswerForm::JSON,
               [&](const std::string& body) { return FDataBaseModule.UsersPost(body); });
}

void TWebAPIModule::WebAPIModuleUsersPutAction(const TWebRequest& request, TWebResponse& response) {
  WritePattern(request, response, {}, TAnswerForm::Empty,
               [&](const std::string& body) { return FDataBaseModule.UsersPut(body); });
}

void TWebAPIModule::WebAPIModuleUsersDeleteAction(const TWebRequest& request,
                                                  TWebResponse& response) {
  DeletePattern(request, response, {"user_id"},
                [&] { return FDataBaseModule.UsersErase(QueryInt(request, "user_id")); });
}

void TWebAPIModule::WebAPIModuleUsersPutOrderAction(const TWebRequest& request,
                                                    TWebResponse& response) {
  WritePattern(request, response, {}, TAnswerForm::Empty,
               [&](const std::string& body) { return FDataBaseModule.UsersPutOrder(body); });
}

}  // namespace kavreno
