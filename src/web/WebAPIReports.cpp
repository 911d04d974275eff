// GET /v0/reports/usage and /v0/reports/attendance: what the registry's
// Reports section draws. Both are reads with the steps of the read pattern;
// their ETag follows everything the report reads, not one resource's stamp.

#include <optional>
#include <string>

#include "base/Errors.h"
#include "base/Text.h"
#include "web/Digest.h"
#include "web/Endpoint.h"
#include "web/WebAPI.h"

namespace kavreno {

namespace {

constexpr int64_t kDayMs = 86400000;

// "hh:mm" as minutes of the day (24:00 allowed), or nullopt.
std::optional<int> ClockMinutes(std::string_view text) {
  if (text.size() != 5 || text[2] != ':') return std::nullopt;
  for (size_t i : {0, 1, 3, 4})
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
  const int hours = (text[0] - '0') * 10 + (text[1] - '0');
  const int minutes = (text[3] - '0') * 10 + (text[4] - '0');
  if (minutes > 59 || hours > 24 || (hours == 24 && minutes != 0)) return std::nullopt;
  return hours * 60 + minutes;
}

// The ETag of a report: the query, then each of the parts it depends on.
std::string ReportETag(const TWebRequest& request, TDataBaseModule& db,
                       std::initializer_list<TStampRead> stamps, std::string_view more = {}) {
  std::string text = request.query;
  for (TStampRead stamp : stamps) text.append("|").append(StampText((db.*stamp)()));
  text.append("|").append(more);
  return SHA256Hex(text);
}

// Answers 400 with the reason and returns false when the key is missing.
bool HasKeyOrRefuse(const TWebRequest& request, TWebResponse& response, TDataBaseModule& db,
                    std::string_view key) {
  if (HasQueryKey(request, key)) return true;
  response.statusCode = 400;
  db.SetProblemDetail(std::string(key) + " is missing");
  return false;
}

void Refuse(TWebResponse& response, TDataBaseModule& db, std::string detail) {
  response.statusCode = 400;
  db.SetProblemDetail(std::move(detail));
}

void Answer(TWebResponse& response, int status, std::string strJSON, const std::string& etag) {
  response.statusCode = status;
  if (!strJSON.empty()) {
    response.contentType = "application/json; charset=utf-8";
    response.SetHeader("ETag", etag);
  }
  response.content = std::move(strJSON);
}

}  // namespace

void TWebAPIModule::WebAPIModuleReportsUsageGetAction(const TWebRequest& request,
                                                      TWebResponse& response) {
  TTransaction snapshot(FDataBaseModule.DatabaseConnection());
  const std::string etag = ReportETag(
      request, FDataBaseModule,
      {&TDataBaseModule::ReservationsLastModified, &TDataBaseModule::ItemsLastModified,
       &TDataBaseModule::UsersLastModified, &TDataBaseModule::ReservationTablesLastModified,
       &TDataBaseModule::CalendarLastModified});
  if (!IsJSONMediaType(request.accept)) {
    response.statusCode = 415;
    return;
  }
  for (std::string_view key : {"table_id", "start_date", "end_date"})
    if (!HasKeyOrRefuse(request, response, FDataBaseModule, key)) return;
  TDataBaseModule::TUsageReportQuery report;
  try {
    report.tableId = QueryInt(request, "table_id");
  } catch (const EConvertError&) {
    return Refuse(response, FDataBaseModule, "table_id is not an integer");
  }
  for (auto [key, out] :
       {std::pair{"start_date", &report.startDate}, std::pair{"end_date", &report.endDate}}) {
    try {
      *out = ISO8601ToLocalDate(QueryText(request, key));
    } catch (const EConvertError&) {
      return Refuse(response, FDataBaseModule, std::string(key) + " is not a date (yyyy-mm-dd)");
    }
  }
  if (report.endDate < report.startDate)
    return Refuse(response, FDataBaseModule, "end_date is before start_date");
  if ((report.endDate.ms - report.startDate.ms) / kDayMs + 1 > kReportsRangeDaysMax)
    return Refuse(response, FDataBaseModule,
                  "the range is longer than " + std::to_string(kReportsRangeDaysMax) + " days");
  if (auto open = request.QueryField("open")) {
    const size_t dash = open->find('-');
    std::optional<int> from, to;
    if (dash != std::string::npos) {
      from = ClockMinutes(std::string_view(*open).substr(0, dash));
      to = ClockMinutes(std::string_view(*open).substr(dash + 1));
    }
    if (!from || !to || *from >= *to)
      return Refuse(response, FDataBaseModule, "open is not hh:mm-hh:mm with the start first");
    report.openStartMinute = *from;
    report.openEndMinute = *to;
  }
  if (request.ifNoneMatch == etag) {
    response.statusCode = 304;
    return;
  }
  std::string strJSON;
  const int status = FDataBaseModule.ReportsUsageGet(report, strJSON);
  Answer(response, status, std::move(strJSON), etag);
}

void TWebAPIModule::WebAPIModuleReportsAttendanceGetAction(const TWebRequest& request,
                                                           TWebResponse& response) {
  TTransaction snapshot(FDataBaseModule.DatabaseConnection());
  // Which days are known moves with the date and with the history's oldest
  // record; the stays with its newest.
  const TDateTime today = NowLocal();
  std::string etag;
  try {
    etag = ReportETag(
        request, FDataBaseModule,
        {&TDataBaseModule::AttendanceLastModified, &TDataBaseModule::InoutboardsLastModified},
        FDataBaseModule.HistoryState() + "|" + DateToStoreText(today));
  } catch (const EDatabaseError& e) {
    response.statusCode = e.IsBusyOrLost() ? 503 : 409;
    return;
  }
  if (!IsJSONMediaType(request.accept)) {
    response.statusCode = 415;
    return;
  }
  for (std::string_view key : {"board_id", "month"})
    if (!HasKeyOrRefuse(request, response, FDataBaseModule, key)) return;
  int boardId = 0;
  try {
    boardId = QueryInt(request, "board_id");
  } catch (const EConvertError&) {
    return Refuse(response, FDataBaseModule, "board_id is not an integer");
  }
  TDateTime month;
  try {
    const std::string text = QueryText(request, "month");
    if (text.size() != 7 || text[4] != '-') throw EConvertError(text);
    month = ISO8601ToLocalDate(text + "-01");
  } catch (const EConvertError&) {
    return Refuse(response, FDataBaseModule, "month is not a month (yyyy-mm)");
  }
  if (request.ifNoneMatch == etag) {
    response.statusCode = 304;
    return;
  }
  std::string strJSON;
  const int status = FDataBaseModule.ReportsAttendanceGet(boardId, month, today, strJSON);
  Answer(response, status, std::move(strJSON), etag);
}

}  // namespace kavreno
