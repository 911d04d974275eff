// Endpoints of /v0/reservations.

#include <string>

#include "web/Endpoint.h"
#include "web/WebAPI.h"

namespace kavreno {

// GET: the range listing (table_id, start_datetime, end_datetime) or, when
// the query has last_uses (any value), the last uses (table_id, datetime).
// Departures from the read pattern: If-Modified-Since is not looked at, and
// no Last-Modified is sent.
void TWebAPIModule::WebAPIModuleReservationsGetAction(const TWebRequest& request,
                                                      TWebResponse& response) {
  auto choose = [this, &request]() -> TReadChoice {
    if (HasQueryKey(request, "last_uses")) {
      if (!HasQueryKey(request, "table_id") || !HasQueryKey(request, "datetime"))
        return TReadChoice::Answer(400);
      return {[this, &request](std::string& strJSON) {
        const int tableId = QueryInt(request, "table_id");
        return FDataBaseModule.ReservationsGetLastUse(tableId, strJSON,
                                                      QueryDateTime(request, "datetime"));
      }};
    }
    for (const char* key : {"table_id", "start_datetime", "end_datetime"})
      if (!HasQueryKey(request, key)) return TReadChoice::Answer(400);
    return {[this, &request](std::string& strJSON) {
      const int tableId = QueryInt(request, "table_id");
      const TDateTime start = QueryDateTime(request, "start_datetime");
      const TDateTime end = QueryDateTime(request, "end_datetime");
      return FDataBaseModule.ReservationsGet(tableId, strJSON, start, end);
    }};
  };
  ReadPattern(FDataBaseModule, request, response, &TDataBaseModule::ReservationsLastModified, {},
              TReadChooser(choose), TValidators::ETagOnly);
  if (FContext.rejectOverlaps && (response.statusCode == 200 || response.statusCode == 304))
    response.SetHeader("X-Kavreno-Reject-Overlaps", "1");
}

void TWebAPIModule::WebAPIModuleReservationsPostAction(const TWebRequest& request,
                                                       TWebResponse& response) {
  WritePattern(request, response, {"table_id"}, TAnswerForm::JSON, [&](const std::string& body) {
    return FDataBaseModule.ReservationsPost(QueryInt(request, "table_id"), body);
  });
}

void TWebAPIModule::WebAPIModuleReservationsPutAction(const TWebRequest& request,
                                                      TWebResponse& response) {
  WritePattern(request, response, {"table_id"}, TAnswerForm::Empty, [&](const std::string& body) {
    return FDataBaseModule.ReservationsPut(QueryInt(request, "table_id"), body);
  });
}

void TWebAPIModule::WebAPIModuleReservationsDeleteAction(const TWebRequest& request,
                                                         TWebResponse& response) {
  DeletePattern(request, response, {"table_id", "reservation_id"}, [&] {
    return FDataBaseModule.ReservationsErase(QueryInt(request, "table_id"),
                                             QueryInt(request, "reservation_id"));
  });
}

}  // namespace kavreno
