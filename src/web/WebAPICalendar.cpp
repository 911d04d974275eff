// The special days: GET and PUT /v0/calendar over a range of local dates.

#include "web/Endpoint.h"
#include "web/WebAPI.h"

namespace kavreno {

namespace {

// A range bound names a local date: a bare date as it stands, a date-time by
// its local date. Throws EConvertError when the value is not ISO 8601.
TDateTime QueryLocalDate(const TWebRequest& request, std::string_view name) {
  return ISO8601ToLocalDate(QueryText(request, name));
}

}  // namespace

void TWebAPIModule::WebAPIModuleCalendarGetAction(const TWebRequest& request,
                                                  TWebResponse& response) {
  ReadPattern(FDataBaseModule, request, response, &TDataBaseModule::CalendarLastModified,
              {"start_date", "end_date"}, [&](std::string& strJSON) {
                const TDateTime startDate = QueryLocalDate(request, "start_date");
                const TDateTime endDate = QueryLocalDate(request, "end_date");
                return FDataBaseModule.CalendarGet(startDate, endDate, strJSON);
              });
}

void TWebAPIModule::WebAPIModuleCalendarPutAction(const TWebRequest& request,
                                                  TWebResponse& response) {
  WritePattern(request, response, {"start_date", "end_date"}, TAnswerForm::Empty,
               [&](const std::string& body) {
                 const TDateTime startDate = QueryLocalDate(request, "start_date");
                 const TDateTime endDate = QueryLocalDate(request, "end_date");
                 return FDataBaseModule.CalendarPut(startDate, endDate, body);
               });
}

}  // namespace kavreno
