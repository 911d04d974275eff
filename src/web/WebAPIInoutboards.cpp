// Endpoints of /v0/inoutboards and /v0/whereabouts: two small ordered lists
// with the same five endpoints each.

#include <string>

#include "web/Endpoint.h"
#include "web/WebAPI.h"

namespace kavreno {

namespace {

using TListing = int (TDataBaseModule::*)(std::string&);

// with_disable selects the listing, so it is converted before the
// conditional check: 1 lists the disabled rows too, any other integer is 400.
TReadChoice ChooseListing(TDataBaseModule& db, const TWebRequest& request, TListing plain,
                          TListing withDisable) {
  TListing listing = plain;
  if (HasQueryKey(request, "with_disable")) {
    if (QueryInt(request, "with_disable") != 1) return TReadChoice::Answer(400);
    listing = withDisable;
  }
  return {[&db, listing](std::string& strJSON) { return (db.*listing)(strJSON); }};
}

}  // namespace

// ---- In/out boards ----------------------------------------------------------

void TWebAPIModule::WebAPIModuleInoutboardsGetAction(const TWebRequest& request,
                                                     TWebResponse& response) {
  ReadPattern(FDataBaseModule, request, response, &TDataBaseModule::InoutboardsLastModified, {},
              TReadChooser([&] {
                return ChooseListing(FDataBaseModule, request, &TDataBaseModule::InoutboardsGet,
                                     &TDataBaseModule::InoutboardsGetWithDisable);
              }));
}

void TWebAPIModule::WebAPIModuleInoutboardsPostAction(const TWebRequest& request,
                                                      TWebResponse& response) {
  WritePattern(request, response, {}, TAnswerForm::JSON,
               [&](const std::string& body) { return FDataBaseModule.InoutboardsPost(body); });
}

void TWebAPIModule::WebAPIModuleInoutboardsPutAction(const TWebRequest& request,
                                                     TWebResponse& response) {
  WritePattern(request, response, {}, TAnswerForm::Empty,
               [&](const std::string& body) { return FDataBaseModule.InoutboardsPut(body); });
}

void TWebAPIModule::WebAPIModuleInoutboardsPutOrderAction(const TWebRequest& request,
                                                          TWebResponse& response) {
  WritePattern(request, response, {}, TAnswerForm::Empty,
               [&](const std::string& body) { return FDataBaseModule.InoutboardsPutOrder(body); });
}

void TWebAPIModule::WebAPIModuleInoutboardsDeleteAction(const TWebRequest& request,
                                                        TWebResponse& response) {
  DeletePattern(request, response, {"board_id"},
                [&] { return FDataBaseModule.InoutboardsErase(QueryInt(request, "board_id")); });
}

// ---- Whereabouts ------------------------------------------------------------

void TWebAPIModule::WebAPIModuleWhereaboutsGetAction(const TWebRequest& request,
                                                     TWebResponse& response) {
  ReadPattern(FDataBaseModule, request, response, &TDataBaseModule::WhereaboutsLastModified, {},
              TReadChooser([&] {
                return ChooseListing(FDataBaseModule, request, &TDataBaseModule::WhereaboutsGet,
                                     &TDataBaseModule::WhereaboutsGetWithDisable);
              }));
}

void TWebAPIModule::WebAPIModuleWhereaboutsPostAction(const TWebRequest& request,
                                                      TWebResponse& response) {
  WritePattern(request, response, {}, TAnswerForm::JSON,
               [&](const std::string& body) { return FDataBaseModule.WhereaboutsPost(body); });
}

void TWebAPIModule::WebAPIModuleWhereaboutsPutAction(const TWebRequest& request,
                                                     TWebResponse& response) {
  WritePattern(request, response, {}, TAnswerForm::Empty,
               [&](const std::string& body) { return FDataBaseModule.WhereaboutsPut(body); });
}

void TWebAPIModule::WebAPIModuleWhereaboutsPutOrderAction(const TWebRequest& request,
                                                          TWebResponse& response) {
  WritePattern(request, response, {}, TAnswerForm::Empty,
               [&](const std::string& body) { return FDataBaseModule.WhereaboutsPutOrder(body); });
}

void TWebAPIModule::WebAPIModuleWhereaboutsDeleteAction(const TWebRequest& request,
                                                        TWebResponse& response) {
  DeletePattern(request, response, {"whereabouts_id"}, [&] {
    return FDataBaseModule.WhereaboutsErase(QueryInt(request, "whereabouts_id"));
  });
}

}  // namespace kavreno
