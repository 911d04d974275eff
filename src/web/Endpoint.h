#pragma once
// The three patterns every endpoint follows (read for GET, write for POST and
// PUT, delete for DELETE) and the small checks they are made of. An endpoint
// names its query keys and hands over a lambda that calls its data-module
// operation; the pattern does the rest, so that GET /v0/configuration is:
//
//   ReadPattern(FDataBaseModule, request, response, &TDataBaseModule::ConfigLastModified,
//               {"items"}, [&](std::string& strJSON) {
//                 return FDataBaseModule.ConfigGet(QueryText(request, "items"), strJSON);
//               });
//
// The patterns only set statuses, headers and bodies; the after-dispatch step
// adds problem bodies for 400-599 and Cache-Control. What escapes them (and
// ends as the internal-error page): a failed stamp read, an EConvertError from
// a query value, an EJSONParseError from a body.

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>

#include "base/DateTime.h"
#include "store/DataBase.h"
#include "web/WebTypes.h"

namespace kavreno {

// ---- checks -----------------------------------------------------------------

// The Accept check: the header value, in lower case, contains
// "application/json" anywhere. No further parsing: "*/*" and an absent header
// ("") fail.
bool IsJSONMediaType(std::string_view headerValue);

// The Content-Type check of bodies: the media type itself (the text before
// any ";", blanks around it removed) is "application/json", letter case
// aside; parameters such as charset may follow. "text/plain;
// x=application/json" fails, so a page of another site cannot send a body
// that a browser would let through without asking (a "simple" request).
bool IsJSONContentType(std::string_view headerValue);

// Lowercase hex SHA-256 (64 characters) of the raw query text followed by
// StampText(stamp). Sent bare, without quotes.
std::string ListingETag(std::string_view rawQuery, TDateTime stamp);

// If-None-Match equals etag exactly (whole value, same case), or else
// If-Modified-Since equals the stamp to the millisecond.
bool IsNotModified(const TWebRequest& request, std::string_view etag, TDateTime stamp);

// ---- query values -----------------------------------------------------------

// The first query field of that name is present (an empty value counts).
bool HasQueryKey(const TWebRequest& request, std::string_view name);
// Its decoded value, "" when absent.
std::string QueryText(const TWebRequest& request, std::string_view name);
// Its value as a 32-bit signed integer: decimal digits with an optional sign,
// nothing else. Throws EConvertError otherwise (also when absent).
int32_t QueryInt(const TWebRequest& request, std::string_view name);
// Its value read as ISO 8601 (no zone: UTC), as local time. Throws
// EConvertError otherwise (also when absent).
TDateTime QueryDateTime(const TWebRequest& request, std::string_view name);
// The same strict integer conversion on any text.
int32_t StrToInt(std::string_view text);

// ---- read pattern (GET) -------------------------------------------------------

// The stamp of the endpoint's resource, e.g. &TDataBaseModule::UsersLastModified.
using TStampRead = TDateTime (TDataBaseModule::*)();
// The data-module read, run only when the conditional check fails: converts
// the query values it needs and returns the operation's status, filling strJSON.
using TReadOperation = std::function<int(std::string& strJSON)>;

// An endpoint with several variants chooses one after the required keys are
// checked: either an operation, or a status answered at once (no conditional
// check, no read). E.g. `return {[&](std::string& j) { ... }};` or
// `return TReadChoice::Answer(400);`.
struct TReadChoice {
  TReadOperation operation;
  int status = 0;
  // The operation's answer depends on nothing but the database files'
  // content and the request's path and query (not on the clock or the zone):
  // it is kept per connection and given again, without the read, for as long
  // as no transaction has changed the files.
  bool reusable = false;
  static TReadChoice Answer(int status) { return {nullptr, status}; }
  static TReadChoice Reusable(TReadOperation operation) { return {std::move(operation), 0, true}; }
};
using TReadChooser = std::function<TReadChoice()>;

// Which validators a listing uses. ETagOnly: If-Modified-Since is not looked
// at and no Last-Modified is sent, for a listing whose stamp says too little
// of it (the stamp of a whole table, for a listing of a range of it).
enum class TValidators { ETagAndDate, ETagOnly };

// In this order: the stamp, the ETag; Accept check (415); required keys (400);
// choose; conditional check (304, no body and no headers); the operation; its
// status; the body (its JSON text, also when empty); when the text is not
// empty, Content-Type "application/json; charset=utf-8", Last-Modified (the
// stamp, whole seconds) and ETag.
// The stamp and the data are read in one read transaction, so the listing and
// its ETag belong to the same state of the database; the operation must only
// read. Whatever the stamp read throws escapes.
// The stamp and ETag of a 304 or a 200 (and a reusable answer) are kept with
// the module (TDataBaseModule::KeepRead); while the files are unchanged, the
// next request with the same path and query is checked against them and
// answered 304 (or with the kept answer) without a transaction.
void ReadPattern(TDataBaseModule& db, const TWebRequest& request, TWebResponse& response,
                 TStampRead stamp, std::initializer_list<std::string_view> requiredKeys,
                 const TReadOperation& operation);
void ReadPattern(TDataBaseModule& db, const TWebRequest& request, TWebResponse& response,
                 TStampRead stamp, std::initializer_list<std::string_view> requiredKeys,
                 const TReadChooser& choose, TValidators validators = TValidators::ETagAndDate);

// ---- write pattern (POST, PUT) ------------------------------------------------

// The data-module write, given the request body unchanged; converts the query
// values it needs and returns the operation's status.
using TWriteOperation = std::function<int(const std::string& body)>;

// What a write answers besides its status. A client only ever sees the JSON
// form with a 201 (or 200): a 204 carries no body and no Content-Type, and an
// error status gets a problem body after dispatch. Changes and reorders,
// whose success is a 204, therefore answer in the empty form.
enum class TAnswerForm {
  JSON,   // Content-Type "application/json" (no charset) and the body "{}"
  Empty,  // no Content-Type, empty body
};

// Content-Type check (415); required keys (400); the operation with the body;
// its status; the answer form (set whatever the status: an error status gets
// a problem body after dispatch).
void WritePattern(const TWebRequest& request, TWebResponse& response,
                  std::initializer_list<std::string_view> requiredKeys, TAnswerForm form,
                  const TWriteOperation& operation);

// ---- delete pattern (DELETE) --------------------------------------------------

// No media check; required keys (400); the operation, which converts its keys;
// its status; the empty form.
void DeletePattern(const TWebRequest& request, TWebResponse& response,
                   std::initializer_list<std::string_view> requiredKeys,
                   const std::function<int()>& operation);

}  // namespace kavreno
