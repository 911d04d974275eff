// The configuration values the front ends read and change:
// GET and PUT /v0/configuration.

#include "web/Endpoint.h"
#include "web/WebAPI.h"

namespace kavreno {

void TWebAPIModule::WebAPIModuleConfigGetAction(const TWebRequest& request,
                                                TWebResponse& response) {
  ReadPattern(FDataBaseModule, request, response, &TDataBaseModule::ConfigLastModified, {"items"},
              TReadChooser([&] {
                return TReadChoice::Reusable([&](std::string& strJSON) {
                  return FDataBaseModule.ConfigGet(QueryText(request, "items"), strJSON);
                });
              }));
}

void TWebAPIModule::WebAPIModuleConfigPutAction(const TWebRequest& request,
                                                TWebResponse& response) {
  WritePattern(request, response, {}, TAnswerForm::Empty,
               [&](const std::string& body) { return FDataBaseModule.ConfigPut(body); });
}

}  // namespace kavreno
