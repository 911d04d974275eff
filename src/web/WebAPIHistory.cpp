// GET /v0/history: the history of changes (store/History.h), newest first.

#include <optional>
#include <string>

#include "base/Errors.h"
#include "base/Text.h"
#include "base/TextEncoding.h"
#include "store/History.h"
#include "web/Digest.h"
#include "web/Endpoint.h"
#include "web/HttpRequest.h"
#include "web/WebAPI.h"

namespace kavreno {

std::string DeclaredAccount(std::string_view headerValue) {
  std::string decoded = PercentDecode(headerValue, false);
  std::string kept;
  kept.reserve(decoded.size());
  for (char c : decoded) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) continue;
    kept += c;
  }
  kept = SanitizeUTF8(std::move(kept));
  std::string account(TrimText(kept));
  if (account.size() > kAccountMaxBytes) {
    size_t end = 0;
    while (end < account.size()) {
      const size_t length = UTF8SequenceLength(account, end);
      if (end + length > kAccountMaxBytes) break;
      end += length;
    }
    account.resize(end);
  }
  return account;
}

namespace {

bool IsHistoryResource(std::string_view name) {
  for (const THistoryTable& t : kHistoryTables)
    if (t.resource == name) return true;
  return false;
}

// The filter of the request, or the reason it cannot be read.
std::optional<std::string> ReadFilter(const TWebRequest& request,
                                      TDataBaseModule::THistoryFilter& filter) {
  if (auto resource = request.QueryField("resource")) {
    if (!IsHistoryResource(*resource)) return "resource names no recorded resource";
    filter.resource = *resource;
  }
  if (auto id = request.QueryField("id")) {
    if (filter.resource.empty()) return "id needs resource";
    if (id->empty()) return "id is empty";
    if (auto number = ParseInteger(*id))
      filter.id = TValue::Int(*number);
    else
      filter.id = TValue::Text(*id);
  }
  auto positive = [&](std::string_view key, std::optional<int64_t>& out) -> bool {
    auto text = request.QueryField(key);
    if (!text) return true;
    auto number = ParseInteger(*text);
    if (!number || *number < 1) return false;
    out = number;
    return true;
  };
  if (!positive("user_id", filter.userId)) return "user_id is not a positive integer";
  if (!positive("before", filter.before)) return "before is not a positive integer";
  std::optional<int64_t> limit;
  if (!positive("limit", limit) || (limit && *limit > kHistoryLimitMax))
    return "limit is not an integer from 1 to " + std::to_string(kHistoryLimitMax);
  if (limit) filter.limit = static_cast<int>(*limit);
  for (auto [key, out] :
       {std::pair{"start_datetime", &filter.start}, std::pair{"end_datetime", &filter.end}}) {
    auto text = request.QueryField(key);
    if (!text) continue;
    try {
      *out = ISO8601ToLocal(*text);
    } catch (const EConvertError&) {
      return std::string(key) + " is not an ISO 8601 date-time";
    }
  }
  return std::nullopt;
}

}  // namespace

void TWebAPIModule::WebAPIModuleHistoryGetAction(const TWebRequest& request,
                                                 TWebResponse& response) {
  if (!IsJSONMediaType(request.accept)) {
    response.statusCode = 415;
    return;
  }
  TDataBaseModule::THistoryFilter filter;
  if (auto problem = ReadFilter(request, filter)) {
    response.statusCode = 400;
    FDataBaseModule.SetProblemDetail(*problem);
    return;
  }
  // The state and the page in one read transaction: the ETag belongs to the
  // answer. Records are only ever added at the top and removed at the
  // bottom, so the newest and oldest ids say whether anything changed.
  TTransaction snapshot(FDataBaseModule.DatabaseConnection());
  std::string etag;
  try {
    etag = SHA256Hex(request.query + "|" + FDataBaseModule.HistoryState());
  } catch (const EDatabaseError& e) {
    response.statusCode = e.IsBusyOrLost() ? 503 : 409;
    return;
  }
  if (request.ifNoneMatch == etag) {
    response.statusCode = 304;
    return;
  }
  std::string strJSON;
  response.statusCode = FDataBaseModule.HistoryGet(filter, strJSON);
  if (!strJSON.empty()) {
    response.contentType = "application/json; charset=utf-8";
    response.SetHeader("ETag", etag);
  }
  response.content = std::move(strJSON);
}

}  // namespace kavreno
