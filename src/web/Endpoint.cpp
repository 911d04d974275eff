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

void ReadPattern(TDataBaseModule& db, const TWebRequest& request, TWebResponse& response,
                 TStampRead stamp, std::initializer_list<std::string_view> requiredKeys,
                 const TReadChooser& choose, TValidators validators) {
  const bool withDate = validators == TValidators::ETagAndDate;
  // One read transaction around the stamp and the data: one lock instead of
  // two, and a listing whose ETag and Last-Modified are its own. It only ever
  // reads, so it is simply rolled back when it goes out of scope.
  TTransaction snapshot(db.DatabaseConnection());
  const TDateTime modified = (db.*stamp)();
  const std::string etag = ListingETag(request.query, modified);

  if (!IsJSONMediaType(request.accept)) {
    response.statusCode = 415;
    return;
  }
  if (!HasRequiredKeys(request, requiredKeys)) {
    response.statusCode = 400;
    return;
  }
  const TReadChoice choice = choose();
  if (!choice.operation) {
    response.statusCode = choice.status;
    return;
  }
  if (withDate ? IsNotModified(request, etag, modified) : request.ifNoneMatch == etag) {
    response.statusCode = 304;
    return;
  }
  std::string strJSON;
  if (choice.reusable) {
    std::string key = request.path;
    key += '?';
    key += request.query;
    const uint64_t version = db.DataVersion();
    if (const std::string* kept = db.RecallAnswer(key, version)) {
      strJSON = *kept;
      response.statusCode = 200;
    } else {
      response.statusCode = choice.operation(strJSON);
      if (response.statusCode == 200) db.KeepAnswer(std::move(key), version, strJSON);
    }
  } else {
    response.statusCode = choice.operation(strJSON);
  }

  if (!strJSON.empty()) {
    response.contentType = "application/json; charset=utf-8";
    if (withDate) response.SetHeader("Last-Modified", HttpDate(modified));
    response.SetHeader("ETag", etag);
  }
  response.content = std::move(strJSON);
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
