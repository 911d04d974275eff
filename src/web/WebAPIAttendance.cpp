// Endpoints of /v0/attendance: the in/out board listing, placing and moving
// users, their status, their order within a board, taking them off.

#include <string>

#include "web/Endpoint.h"
#include "web/WebAPI.h"

namespace kavreno {

// The lookup by user_id wins over with_disable, and its value is converted
// only after the conditional check. with_disable selects the listing, so it
// is converted before it (any value but 1: 400).
void TWebAPIModule::WebAPIModuleAttendanceGetAction(const TWebRequest& request,
                                                    TWebResponse& response) {
  auto choose = [this, &request]() -> TReadChoice {
    if (HasQueryKey(request, "user_id"))
      return {[this, &request](std::string& strJSON) {
        return FDataBaseModule.AttendanceGetFromUserId(QueryInt(request, "user_id"), strJSON);
      }};
    if (HasQueryKey(request, "with_disable")) {
      if (QueryInt(request, "with_disable") != 1) return TReadChoice::Answer(400);
      return {[this](std::string& strJSON) {
        return FDataBaseModule.AttendanceGetWithDisable(strJSON);
      }};
    }
    return {[this](std::string& strJSON) { return FDataBaseModule.AttendanceGet(strJSON); }};
  };
  ReadPattern(FDataBaseModule, request, response, &TDataBaseModule::AttendanceLastModified, {},
              TReadChooser(choose));
}

void TWebAPIModule::WebAPIModuleAttendancePostAction(const TWebRequest& request,
                                                     TWebResponse& response) {
  WritePattern(request, response, {}, TAnswerForm::JSON,
               [&](const std::string& body) { return FDataBaseModule.AttendancePost(body); });
}

void TWebAPIModule::WebAPIModuleAttendancePutAction(const TWebRequest& request,
                                                    TWebResponse& response) {
  WritePattern(request, response, {}, TAnswerForm::Empty,
               [&](const std::string& body) { return FDataBaseModule.AttendancePut(body); });
}

void TWebAPIModule::WebAPIModuleAttendancePutOrderAction(const TWebRequest& request,
                                                         TWebResponse& response) {
  WritePattern(request, response, {}, TAnswerForm::Empty,
               [&](const std::string& body) { return FDataBaseModule.AttendancePutOrder(body); });
}

void TWebAPIModule::WebAPIModuleAttendanceDeleteAction(const TWebRequest& request,
                                                       TWebResponse& response) {
  DeletePattern(request, response, {"user_id"},
                [&] { return FDataBaseModule.AttendanceErase(QueryInt(request, "user_id")); });
}

}  // namespace kavreno
