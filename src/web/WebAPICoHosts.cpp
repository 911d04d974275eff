// Endpoints of /v0/co_hosts (the list of other servers of this kind, built
// like the boards list) and the two relay endpoints, which serve a client
// the boards or attendance of a co-host, and a co-host this server's own.

#include <charconv>
#include <optional>
#include <string>
#include <string_view>

#include "base/JSONPack.h"
#include "web/Endpoint.h"
#include "web/WebAPI.h"

namespace kavreno {

namespace {

// A relayed request: the relay's client says "Kavreno/co_host". Letter case
// counts.
bool IsFromCoHost(const TWebRequest& request) {
  return request.userAgent.starts_with("Kavreno");
}

// The port under which the client reached this server: the one its Host
// header names, else the one the connection arrived on. Only a port number
// counts as named, so nothing else of the header reaches the co-host's URL.
uint16_t OwnPort(const TWebRequest& request) {
  const std::string host = request.Header("Host");
  const size_t colon = host.rfind(':');
  const size_t bracket = host.rfind(']');
  if (colon != std::string::npos && (bracket == std::string::npos || bracket < colon)) {
    const std::string_view port = std::string_view(host).substr(colon + 1);
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    if (!port.empty() && ec == std::errc() && end == port.data() + port.size() && value > 0 &&
        value <= 65535)
      return static_cast<uint16_t>(value);
  }
  return request.localPort;
}

// The caller is a co-host registered here under the address the request
// comes from and the port its Kavreno key names. The key must be present;
// a value that is not an integer throws EConvertError.
bool IsRegisteredCaller(TDataBaseModule& db, const TWebRequest& request) {
  return db.CoHostsExists(request.remoteAddress, QueryInt(request, "Kavreno"));
}

}  // namespace

// ---- The co-host list -------------------------------------------------------

// with_url selects the listing, so it is converted before the conditional
// check: 1 lists the addresses too, any other integer is 400.
void TWebAPIModule::WebAPIModuleCoHostsGetAction(const TWebRequest& request,
                                                 TWebResponse& response) {
  auto choose = [this, &request]() -> TReadChoice {
    if (!HasQueryKey(request, "with_url"))
      return {
          [this](std::string& strJSON) { return FDataBaseModule.CoHostsGetWithoutUrl(strJSON); }};
    if (QueryInt(request, "with_url") != 1) return TReadChoice::Answer(400);
    return {[this](std::string& strJSON) { return FDataBaseModule.CoHostsGet(strJSON); }};
  };
  ReadPattern(FDataBaseModule, request, response, &TDataBaseModule::CoHostsLastModified, {},
              TReadChooser(choose));
}

void TWebAPIModule::WebAPIModuleCoHostsPostAction(const TWebRequest& request,
                                                  TWebResponse& response) {
  WritePattern(request, response, {}, TAnswerForm::JSON,
               [&](const std::string& body) { return FDataBaseModule.CoHostsPost(body); });
}

void TWebAPIModule::WebAPIModuleCoHostsPutAction(const TWebRequest& request,
                                                 TWebResponse& response) {
  WritePattern(request, response, {}, TAnswerForm::Empty,
               [&](const std::string& body) { return FDataBaseModule.CoHostsPut(body); });
}

void TWebAPIModule::WebAPIModuleCoHostsPutOrderAction(const TWebRequest& request,
                                                      TWebResponse& response) {
  WritePattern(request, response, {}, TAnswerForm::Empty,
               [&](const std::string& body) { return FDataBaseModule.CoHostsPutOrder(body); });
}

void TWebAPIModule::WebAPIModuleCoHostsDeleteAction(const TWebRequest& request,
                                                    TWebResponse& response) {
  DeletePattern(request, response, {"host_id"},
                [&] { return FDataBaseModule.CoHostsErase(QueryInt(request, "host_id")); });
}

// ---- The relay --------------------------------------------------------------

namespace {

// The status the client gets for a co-host's answer. Only a Kavreno
// server's answers go on: a 200 with a JSON body (or none) and a 304. A
// co-host's 400 says it has not registered this server (502); its other
// problem statuses stay. Anything else (1xx, another 2xx, a redirect, a 200
// that is not JSON) is not what a co-host sends: 502.
int RelayedStatus(const TRelayAnswer& answer) {
  const int status = answer.statusCode;
  if (status == 200)
    return answer.body.empty() || (IsJSONContentType(answer.contentType) && IsJSONText(answer.body))
               ? 200
               : 502;
  if (status == 304) return 304;
  if (status == 400) return 502;
  if (status >= 401 && status <= 599) return status;
  return 502;
}

}  // namespace

// A co-host gets the plain board listing, never a 304 and without ETag or
// Last-Modified: the conditional headers are not looked at.
void TWebAPIModule::WebAPIModuleCoHostsGetInoutboardsAction(const TWebRequest& request,
                                                            TWebResponse& response) {
  if (!IsJSONMediaType(request.accept)) {
    response.statusCode = 415;
    return;
  }
  if (!IsFromCoHost(request)) {
    RelayToCoHost(request, response, "/v0/co_hosts/Inoutboards");
    return;
  }
  if (!HasQueryKey(request, "Kavreno") || !IsRegisteredCaller(FDataBaseModule, request)) {
    response.statusCode = 400;
    return;
  }
  std::string strJSON;
  response.statusCode = FDataBaseModule.InoutboardsGet(strJSON);
  if (!strJSON.empty()) response.contentType = "application/json; charset=utf-8";
  response.content = std::move(strJSON);
}

// A co-host gets the plain attendance listing on the read pattern, with the
// Kavreno key required and checked before the conditional check; its ETag
// comes from the query that holds the key, and so stays valid for as long as
// the stamp does and the requests come through the same server and port.
// The stamp is read first on both sides: a stamp that cannot be read fails
// the request before anything else.
void TWebAPIModule::WebAPIModuleCoHostsGetAttendanceAction(const TWebRequest& request,
                                                           TWebResponse& response) {
  if (IsFromCoHost(request)) {
    auto choose = [this, &request]() -> TReadChoice {
      if (!IsRegisteredCaller(FDataBaseModule, request)) return TReadChoice::Answer(400);
      return {[this](std::string& strJSON) { return FDataBaseModule.AttendanceGet(strJSON); }};
    };
    ReadPattern(FDataBaseModule, request, response, &TDataBaseModule::AttendanceLastModified,
                {"Kavreno"}, TReadChooser(choose));
    return;
  }
  // The stamp is read on this side too, only so that a stamp that cannot be
  // read fails the request (it escapes) before anything is relayed; the
  // answer's validators are the co-host's.
  static_cast<void>(FDataBaseModule.AttendanceLastModified());
  if (!IsJSONMediaType(request.accept)) {
    response.statusCode = 415;
    return;
  }
  RelayToCoHost(request, response, "/v0/co_hosts/attendance");
}

// The client side of both relay endpoints: the co-host's URL, the remote
// path, and this server's port as the Kavreno key, so that the co-host can
// tell which of its registrations is asking. No key of the client's query
// goes on: the co-host always answers its plain listing.
void TWebAPIModule::RelayToCoHost(const TWebRequest& request, TWebResponse& response,
                                  std::string_view remotePath) {
  if (!HasQueryKey(request, "host_id")) {
    response.statusCode = 400;
    return;
  }
  const std::optional<TCoHostAddress> address =
      FDataBaseModule.CoHostGetAddress(QueryInt(request, "host_id"));
  if (!address) {
    response.statusCode = 404;
    return;
  }
  // A stored row that the relay could not use safely is never contacted.
  if (address->port == 0) {
    response.statusCode = 502;
    return;
  }
  CoHostRelay(*address, std::string(remotePath) + "?Kavreno=" + std::to_string(OwnPort(request)),
              request, response);
}

void TWebAPIModule::CoHostRelay(const TCoHostAddress& address, const std::string& target,
                                const TWebRequest& request, TWebResponse& response) {
  FRelayClient.ClearExtraHeaders();
  if (!request.ifNoneMatch.empty())
    FRelayClient.AddExtraHeader("If-None-Match", request.ifNoneMatch);
  const std::string ifModifiedSince = request.Header("If-Modified-Since");
  if (!ifModifiedSince.empty()) FRelayClient.AddExtraHeader("If-Modified-Since", ifModifiedSince);

  response.contentType.clear();
  response.content.clear();
  // A relay may hold its module for a co-host's whole time limit: only a few
  // run at once, so that a silent co-host cannot take every module.
  TRelaySlots* slots = FContext.relaySlots.get();
  if (slots && !slots->TryTake()) {
    response.statusCode = 503;
    response.SetHeader("Retry-After", "5");
    return;
  }
  struct TSlot {
    TRelaySlots* slots;
    ~TSlot() {
      if (slots) slots->Release();
    }
  } slot{slots};
  TRelayAnswer answer = FRelayClient.Get(address.host, address.port, target);
  if (!answer.answered) {
    response.statusCode = 504;
    return;
  }
  response.statusCode = RelayedStatus(answer);
  response.sendEmptyContent = true;
  if (response.statusCode == 200 && !answer.body.empty()) {
    response.content = std::move(answer.body);
    response.contentType = "application/json; charset=utf-8";
    if (!answer.lastModified.empty()) response.SetHeader("Last-Modified", answer.lastModified);
    if (!answer.etag.empty()) response.SetHeader("ETag", answer.etag);
  }
}

}  // namespace kavreno
