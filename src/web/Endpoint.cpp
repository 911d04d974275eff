#include "web/Endpoint.h"

#include <cctype>
#include <charconv>
#include <limits>

#include "base/Errors.h"
#include "base/JSONPack.h"
#include "base/Text.h"
#include "web/Digest.h"

namespace kavreno {

// ---- checks -----------------------------------------------------------------

bool IsJSONMediaType(std::string_view headerValue) {
  return LowerTextASCII(headerValue).find("application/json") != std::string::npos;
}

bool IsJSONContentType(std::string_view headerValue) {
  return SameTextASCII(TrimText(headerValue.substr(0, headerValue.find(';'))), "application/json");
}

std::string ListingETag(std::string_view rawQuery, TDateTime stamp) {
  std::string text(rawQuery);
  text += StampText(stamp);
  return SHA256Hex(text);
}

bool IsNotModified(const TWebRequest& request, std::string_view etag, TDateTime stamp) {
  if (request.ifNoneMatch == etag) return true;
  return request.ifModifiedSince && *request.ifModifiedSince == stamp;
}

// ---- query values -----------------------------------------------------------

bool HasQueryKey(const TWebRequest& request, std::string_view name) {
  return request.QueryField(name).has_value();
}

std::string QueryText(const TWebRequest& request, std::string_view name) {
  return request.QueryField(name).value_or(std::string());
}

int32_t StrToInt(std::string_view text) {
  const std::optional<int64_t> value = ParseInteger(text);
  if (!value || *value < std::numeric_limits<int32_t>::min() ||
      *value > std::numeric_limits<int32_t>::max())
    throw EConvertError("'" + std::string(text) + "' is not a valid integer value");
  return static_cast<int32_t>(*value);
}

int32_t QueryInt(const TWebRequest& request, std::string_view name) {
  return StrToInt(QueryText(request, name));
}

TDateTime QueryDateTime(const TWebRequest& request, std::string_view name) {
  return ISO8601ToLocal(QueryText(request, name));
}

// ---- patterns ---------------------------------------------------------------

namespace {

bool HasRequiredKeys(const TWebRequest& request,
                     std::initializer_list<std::string_view> requiredKeys) {
  for (std::string_view key : requiredKeys)
    if (!HasQueryKey(request, key)) return false;
  return true;
}

}  // namespace

void ReadPattern(TDataBaseModule& db, const TWebRequest& request, TWebResponse& response,
                 TStampRead stamp, std::initializer_list<std::string_view> requiredKeys,
                 const TReadOperation& operation) {
  ReadPattern(db, request, response, stamp, requiredKeys,
              TReadChooser([&operation] { return TReadChoice{operation}; }));
}

namespace {

// The checks before any read: Accept (415), the required keys (400), the
// choice. False when they answered the request.
bool Choose(const TWebRequest& request, TWebResponse& response,
            std::initializer_list<std::string_view> requiredKeys, const TReadChooser& choose,
            TReadChoice& choice) {
  if (!IsJSONMediaType(request.accept)) {
    response.statusCode = 415;
    return false;
  }
  if (!HasRequiredKeys(request, requiredKeys)) {
    response.statusCode = 400;
    return false;
  }
  choice = choose();
  if (!choice.operation) {
    response.statusCode = choice.status;
    return false;
  }
  return true;
}

void SetListing(TWebResponse& response, std::string strJSON, bool withDate, TDateTime modified,
                const std::string& etag) {
  if (!strJSON.empty()) {
    response.contentType = "application/json; charset=utf-8";
    if (withDate) response.SetHeader("Last-Modified", HttpDate(modified));
    response.SetHeader("ETag", etag);
  }
  response.content = std::move(strJSON);
}

}  // namespace

void ReadPattern(TDataBaseModule& db, const TWebRequest& request, TWebResponse& response,
                 TStampRead stamp, std::initializer_list<std::string_view> requiredKeys,
                 const TReadChooser& choose, TValidators validators) {
  const bool withDate = validators == TValidators::ETagAndDate;
  auto notModified = [&](const std::string& etag, TDateTime modified) {
    return withDate ? IsNotModified(request, etag, modified) : request.ifNoneMatch == etag;
  };
  std::string key = request.path;
  key += '?';
  key += request.query;

  // While the files hold what an earlier request with this path and query
  // read, its stamp (and its answer, when it may be given again) still hold:
  // no transaction, no lock, one header read a file. The checks and the
  // choice made here stand for the read below when it is still needed.
  TReadChoice choice;
  bool chosen = false;
  if (const TDataBaseModule::TKeptRead* kept = db.RecallRead(key)) {
    if (!Choose(request, response, requiredKeys, choose, choice)) return;
    chosen = true;
    if (notModified(kept->etag, kept->stamp)) {
      response.statusCode = 304;
      return;
    }
    if (choice.reusable && kept->answer) {
      response.statusCode = 200;
      return SetListing(response, *kept->answer, withDate, kept->stamp, kept->etag);
    }
  }

  // One read transaction around the stamp and the data: one lock instead of
  // two, and a listing whose ETag and Last-Modified are its own. It only ever
  // reads, so it is simply rolled back when it goes out of scope.
  TTransaction snapshot(db.DatabaseConnection());
  const TDateTime modified = (db.*stamp)();
  std::string etag = ListingETag(request.query, modified);

  if (!chosen && !Choose(request, response, requiredKeys, choose, choice)) return;
  if (notModified(etag, modified)) {
    response.statusCode = 304;
    db.KeepRead(std::move(key), modified, etag, std::nullopt);
    return;
  }
  std::string strJSON;
  response.statusCode = choice.operation(strJSON);
  if (response.statusCode == 200)
    db.KeepRead(std::move(key), modified, etag,
                choice.reusable ? std::optional<std::string>(strJSON) : std::nullopt);
  SetListing(response, std::move(strJSON), withDate, modified, etag);
}

void WritePattern(const TWebRequest& request, TWebResponse& response,
                  std::initializer_list<std::string_view> requiredKeys, TAnswerForm form,
                  const TWriteOperation& operation) {
  if (!IsJSONContentType(request.contentType)) {
    response.statusCode = 415;
    return;
  }
  if (!HasRequiredKeys(request, requiredKeys)) {
    response.statusCode = 400;
    return;
  }
  response.statusCode = operation(request.content);
  if (form == TAnswerForm::JSON) {
    response.contentType = "application/json";
    response.content = "{}";
  } else {
    response.contentType.clear();
    response.content.clear();
  }
}

void DeletePattern(const TWebRequest& request, TWebResponse& response,
                   std::initializer_list<std::string_view> requiredKeys,
                   const std::function<int()>& operation) {
  if (!HasRequiredKeys(request, requiredKeys)) {
    response.statusCode = 400;
    return;
  }
  response.statusCode = operation();
  response.contentType.clear();
  response.content.clear();
}

}  // namespace kavreno
