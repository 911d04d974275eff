// Endpoints of /v0/tables and /v0/tables/order.

#include <string>

#include "web/Endpoint.h"
#include "web/WebAPI.h"

namespace kavreno {

// table_id wins over with_disable. with_disable selects the listing, so it is
// converted before the conditional check; an integer other than 1 answers
// 400, as every other listing with that key does.
void TWebAPIModule::WebAPIModuleReservationTablesGetAction(const TWebRequest& request,
                                                           TWebResponse& response) {
  auto choose = [this, &request]() -> TReadChoice {
    if (HasQueryKey(request, "table_id"))
      return {[this, &request](std::string& strJSON) {
        return FDataBaseModule.ReservationTableGet(QueryInt(request, "table_id"), strJSON);
      }};
    if (HasQueryKey(request, "with_disable")) {
      if (QueryInt(request, "with_disable") != 1) return TReadChoice::Answer(400);
      return {[this](std::string& strJSON) {
        return FDataBaseModule.ReservationTablesGetWithDisable(strJSON);
      }};
    }
    return {[this](std::string& strJSON) { return FDataBaseModule.ReservationTablesGet(strJSON); }};
  };
  ReadPattern(FDataBaseModule, request, response, &TDataBaseModule::ReservationTablesLastModified,
              {}, TReadChooser(choose));
}

void TWebAPIModule::WebAPIModuleReservationTablesPostAction(const TWebRequest& request,
                                                            TWebResponse& response) {
  WritePattern(request, response, {}, TAnswerForm::JSON, [&](const std::string& body) {
    return FDataBaseModule.ReservationTablesPost(body);
  });
}

void TWebAPIModule::WebAPIModuleReservationTablesPutAction(const TWebRequest& request,
                                                           TWebResponse& response) {
  WritePattern(request, response, {}, TAnswerForm::Empty,
               [&](const std::string& body) { return FDataBaseModule.ReservationTablesPut(body); });
}

void TWebAPIModule::WebAPIModuleReservationTablesDeleteAction(const TWebRequest& request,
                                                              TWebResponse& response) {
  DeletePattern(request, response, {"table_id"}, [&] {
    return FDataBaseModule.ReservationTablesErase(QueryInt(request, "table_id"));
  });
}

void TWebAPIModule::WebAPIModuleReservationTablesPutOrderAction(const TWebRequest& request,
                                                                TWebResponse& response) {
  WritePattern(request, response, {}, TAnswerForm::Empty, [&](const std::string& body) {
    return FDataBaseModule.ReservationTablesPutOrder(body);
  });
}

}  // namespace kavreno
