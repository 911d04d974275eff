#include "web/WebAPI.h"

#include <iterator>
#include <string_view>

#include "base/JSONPack.h"
#include "web/RegistryAuth.h"
#include "web/StaticFiles.h"
#include "web/WebErrorContent.h"

namespace kavreno {

namespace {

using M = TMethodType;
constexpr std::optional<TMethodType> kAny = std::nullopt;

struct TRouteRow {
  const char* name;
  std::optional<TMethodType> method;
  const char* path;  // served with "/v0" in front
  TWebAPIModule::THandler handler;
};

// A route whose endpoint is not written yet points at the default handler and
// answers like an unknown path (404).
constexpr TWebAPIModule::THandler kNotYet = &TWebAPIModule::WebModuleDefaultHandlerAction;

// Tried in this order; the first match wins. Paths match whole and without
// regard to the case of ASCII letters, so "/Inoutboards/order" also serves
// "/inoutboards/order".
const TRouteRow kRoutes[] = {
    {"DefaultHandler", kAny, "/", &TWebAPIModule::WebModuleDefaultHandlerAction},
    // ---- Reservation tables
    {"ReservationTablesGet", M::Get, "/tables",
     &TWebAPIModule::WebAPIModuleReservationTablesGetAction},
    {"ReservationTablesPost", M::Post, "/tables",
     &TWebAPIModule::WebAPIModuleReservationTablesPostAction},
    {"ReservationTablesPut", M::Put, "/tables",
     &TWebAPIModule::WebAPIModuleReservationTablesPutAction},
    {"ReservationTablesDelete", M::Delete, "/tables",
     &TWebAPIModule::WebAPIModuleReservationTablesDeleteAction},
    {"ReservationTablesPutOrder", M::Put, "/tables/order",
     &TWebAPIModule::WebAPIModuleReservationTablesPutOrderAction},
    // ---- Items
    {"ItemsGet", M::Get, "/items", &TWebAPIModule::WebAPIModuleItemsGetAction},
    {"ItemsPost", M::Post, "/items", &TWebAPIModule::WebAPIModuleItemsPostAction},
    {"ItemsPut", M::Put, "/items", &TWebAPIModule::WebAPIModuleItemsPutAction},
    {"ItemsDelete", M::Delete, "/items", &TWebAPIModule::WebAPIModuleItemsDeleteAction},
    {"ItemsPutOrder", M::Put, "/items/order", &TWebAPIModule::WebAPIModuleItemsPutOrderAction},
    // ---- Reservations
    {"ReservationsGet", M::Get, "/reservations", &TWebAPIModule::WebAPIModuleReservationsGetAction},
    {"ReservationsPost", M::Post, "/reservations",
     &TWebAPIModule::WebAPIModuleReservationsPostAction},
    {"ReservationsPut", M::Put, "/reservations", &TWebAPIModule::WebAPIModuleReservationsPutAction},
    {"ReservationsDelete", M::Delete, "/reservations",
     &TWebAPIModule::WebAPIModuleReservationsDeleteAction},
    {"ReservationsFeedGet", M::Get, "/reservations.ics",
     &TWebAPIModule::WebAPIModuleReservationsFeedGetAction},
    // ---- Users
    {"UsersGet", M::Get, "/users", &TWebAPIModule::WebAPIModuleUsersGetAction},
    {"UsersPost", M::Post, "/users", &TWebAPIModule::WebAPIModuleUsersPostAction},
    {"UsersPut", M::Put, "/users", &TWebAPIModule::WebAPIModuleUsersPutAction},
    {"UsersDelete", M::Delete, "/users", &TWebAPIModule::WebAPIModuleUsersDeleteAction},
    {"UsersPutOrder", M::Put, "/users/order", &TWebAPIModule::WebAPIModuleUsersPutOrderAction},
    // ---- Calendar
    {"CalendarGet", M::Get, "/calendar", &TWebAPIModule::WebAPIModuleCalendarGetAction},
    {"CalendarPut", M::Put, "/calendar", &TWebAPIModule::WebAPIModuleCalendarPutAction},
    // ---- Configuration
    {"ConfigGet", M::Get, "/configuration", &TWebAPIModule::WebAPIModuleConfigGetAction},
    {"ConfigPut", M::Put, "/configuration", &TWebAPIModule::WebAPIModuleConfigPutAction},
    // ---- Attendance
    {"AttendanceGet", M::Get, "/attendance", &TWebAPIModule::WebAPIModuleAttendanceGetAction},
    {"AttendancePost", M::Post, "/attendance", &TWebAPIModule::WebAPIModuleAttendancePostAction},
    {"AttendancePut", M::Put, "/attendance", &TWebAPIModule::WebAPIModuleAttendancePutAction},
    {"AttendanceDelete", M::Delete, "/attendance",
     &TWebAPIModule::WebAPIModuleAttendanceDeleteAction},
    {"AttendancePutOrder", M::Put, "/attendance/order",
     &TWebAPIModule::WebAPIModuleAttendancePutOrderAction},
    // ---- In/out boards
    {"InoutboardsGet", M::Get, "/inoutboards", &TWebAPIModule::WebAPIModuleInoutboardsGetAction},
    {"InoutboardsPost", M::Post, "/inoutboards", &TWebAPIModule::WebAPIModuleInoutboardsPostAction},
    {"InoutboardsPut", M::Put, "/inoutboards", &TWebAPIModule::WebAPIModuleInoutboardsPutAction},
    {"InoutboardsDelete", M::Delete, "/inoutboards",
     &TWebAPIModule::WebAPIModuleInoutboardsDeleteAction},
    {"InoutboardsPutOrder", M::Put, "/Inoutboards/order",
     &TWebAPIModule::WebAPIModuleInoutboardsPutOrderAction},
    // ---- Whereabouts
    {"WhereaboutsGet", M::Get, "/whereabouts", &TWebAPIModule::WebAPIModuleWhereaboutsGetAction},
    {"WhereaboutsPost", M::Post, "/whereabouts", &TWebAPIModule::WebAPIModuleWhereaboutsPostAction},
    {"WhereaboutsPut", M::Put, "/whereabouts", &TWebAPIModule::WebAPIModuleWhereaboutsPutAction},
    {"WhereaboutsDelete", M::Delete, "/whereabouts",
     &TWebAPIModule::WebAPIModuleWhereaboutsDeleteAction},
    {"WhereaboutsPutOrder", M::Put, "/whereabouts/order",
     &TWebAPIModule::WebAPIModuleWhereaboutsPutOrderAction},
    // ---- Co-hosts and relay
    {"CoHostsGet", M::Get, "/co_hosts", &TWebAPIModule::WebAPIModuleCoHostsGetAction},
    {"CoHostsPost", M::Post, "/co_hosts", &TWebAPIModule::WebAPIModuleCoHostsPostAction},
    {"CoHostsPut", M::Put, "/co_hosts", &TWebAPIModule::WebAPIModuleCoHostsPutAction},
    {"CoHostsDelete", M::Delete, "/co_hosts", &TWebAPIModule::WebAPIModuleCoHostsDeleteAction},
    {"CoHostsPutOrder", M::Put, "/co_hosts/order",
     &TWebAPIModule::WebAPIModuleCoHostsPutOrderAction},
    {"CoHostsGetInoutboards", M::Get, "/co_hosts/Inoutboards",
     &TWebAPIModule::WebAPIModuleCoHostsGetInoutboardsAction},
    {"CoHostsGetAttendance", M::Get, "/co_hosts/attendance",
     &TWebAPIModule::WebAPIModuleCoHostsGetAttendanceAction},
    // ---- History of changes
    {"HistoryGet", M::Get, "/history", &TWebAPIModule::WebAPIModuleHistoryGetAction},
    // ---- Reports
    {"ReportsUsageGet", M::Get, "/reports/usage",
     &TWebAPIModule::WebAPIModuleReportsUsageGetAction},
    {"ReportsAttendanceGet", M::Get, "/reports/attendance",
     &TWebAPIModule::WebAPIModuleReportsAttendanceGetAction},
};

constexpr std::string_view kApiPrefix = "/v0";

// Letter case counts here, unlike in route matching: "/V0/x" is a static path.
bool IsApiPath(std::string_view path) {
  return path.starts_with(kApiPrefix);
}

// Whether the request carries the header at all, and its first value.
struct THeaderSeen {
  bool present = false;
  int count = 0;
  std::string_view value;
};

THeaderSeen FindHeader(const TWebRequest& request, std::string_view name) {
  THeaderSeen seen;
  for (const auto& [key, value] : request.headers) {
    if (!SameTextASCII(key, name)) continue;
    if (!seen.present) seen.value = value;
    seen.present = true;
    ++seen.count;
  }
  return seen;
}

bool IsHTML(std::string_view contentType) {
  const std::string_view type = contentType.substr(0, contentType.find(';'));
  return SameTextASCII(type, "text/html");
}

// The SQLite instructions a read may run on an I/O thread (a listing of
// about 3,000 bookings, 5 ms of work, Release): users, configuration, a 304
// and a busy office's week of bookings stay below it; months of bookings or
// a year of history pass it and run on a worker. bench/README.md ("Big reads
// beside small ones") measured it.
constexpr uint64_t kQuickReadWork = 150'000;

// The relays: they wait for another host (seconds, at worst).
constexpr std::string_view kRelayPaths[] = {"/v0/co_hosts/Inoutboards", "/v0/co_hosts/attendance"};

}  // namespace

bool RunsWithoutWaiting(const TWebRequest& request) {
  if (request.methodType != TMethodType::Get && request.methodType != TMethodType::Head)
    return false;
  for (std::string_view relay : kRelayPaths)
    if (SameTextASCII(relay, request.path)) return false;
  return true;
}

TWebAPIModule::TWebAPIModule(TWebContext context)
    : FContext(std::move(context)),
      FKnownHosts(FContext.knownHosts ? FContext.knownHosts : std::make_shared<TKnownHosts>()),
      FAuthFailures(FContext.authFailures ? FContext.authFailures
                                          : std::make_shared<TAuthFailureLimiter>()),
      FDataBaseModule(FContext.storeOptions),
      FRelayClient(FContext.relayTimeouts) {
  FDataBaseModule.SetRejectOverlaps(FContext.rejectOverlaps);
  FActions.reserve(std::size(kRoutes));
  for (const TRouteRow& row : kRoutes)
    FActions.push_back(
        TAction{row.name, row.method, std::string(kApiPrefix) + row.path, row.handler});
}

TWebAPIModule::~TWebAPIModule() = default;

void TWebAPIModule::HandleRequest(const TWebRequest& request, TWebResponse& response) {
  if (request.methodType == TMethodType::Head) response.headOnly = true;
  (void)FDataBaseModule.TakeProblemDetail();
  const THeaderSeen host = FindHeader(request, "Host");
  const THeaderSeen origin = FindHeader(request, "Origin");
  const TGuardVerdict verdict = GuardRequest(host.present && host.count == 1, host.value,
                                             origin.present, origin.value, *FKnownHosts);
  if (verdict.status != 0) {
    response.statusCode = verdict.status;
    WriteProblemResponse(request, response, verdict.detail);
    response.SetHeader("Cache-Control", "no-store");
    SetSecurityHeaders(response);
    return;
  }
  if (!FContext.registryPasswordHash.empty() && !RegistryAuthPasses(request, response)) {
    response.SetHeader("Cache-Control", "no-store");
    SetSecurityHeaders(response);
    return;
  }
  THandler handler = &TWebAPIModule::WebModuleDefaultHandlerAction;
  // A path that the after-dispatch step serves as a static file ("/V0/...")
  // runs no endpoint: its answer would be overwritten by the static step after
  // the endpoint had already changed data.
  if (IsApiPath(request.path)) {
    for (const TAction& action : FActions) {
      if (action.method && *action.method != request.methodType) continue;
      if (!SameTextASCII(action.path, request.path)) continue;
      handler = action.handler;
      break;
    }
  }
  // The history records this request as the author of what it changes.
  TConnection& connection = FDataBaseModule.DatabaseConnection();
  connection.SetHistoryRequest(request.remoteAddress,
                               DeclaredAccount(request.Header("X-Kavreno-Account")));
  // A request that may not wait reads without waiting for a lock and within
  // a small budget of work.
  if (!request.mayWait) {
    connection.SetWaitForLocks(false);
    connection.SetWorkBudget(kQuickReadWork);
  }
  struct TClearOnExit {
    TConnection& connection;
    bool waits;
    ~TClearOnExit() {
      connection.ClearHistoryRequest();
      if (!waits) {
        connection.SetWaitForLocks(true);
        connection.SetWorkBudget(0);
      }
    }
  } clear{connection, request.mayWait};
  if (request.mayWait) {
    (this->*handler)(request, response);
    return WebModuleAfterDispatch(request, response);
  }
  // Such a request is a read: finding the file locked (a 503, or the error
  // itself where a read lets it escape) or stopped at its budget (whatever
  // the endpoint made of that) it has changed nothing, and it runs again
  // where it may wait.
  bool locked = false;
  try {
    (this->*handler)(request, response);
    locked = response.statusCode == 503;
  } catch (const EDatabaseError& e) {
    if (!e.IsBusyOrLost() && !connection.WorkBudgetPassed()) throw;
    locked = true;
  }
  if (locked || connection.WorkBudgetPassed()) {
    const bool runsLong = connection.WorkBudgetPassed();
    response = TWebResponse{};
    response.runElsewhere = true;
    response.runsLong = runsLong;
    return;
  }
  WebModuleAfterDispatch(request, response);
}

bool TWebAPIModule::RegistryAuthPasses(const TWebRequest& request, TWebResponse& response) {
  if (!IsRegistryWrite(request.methodType, request.path)) return true;
  const std::string authorization = request.Header("Authorization");
  const auto now = TAuthFailureLimiter::TClock::now();
  const bool tries = BasicPassword(authorization).has_value();
  int retryAfter = 1;
  if (tries && !FAuthFailures->TryTake(request.remoteAddress, now, &retryAfter)) {
    response.statusCode = 429;
    WriteProblemResponse(request, response,
                         "Too many wrong registry passwords from this address; try again later.");
    response.SetHeader("Retry-After", std::to_string(retryAfter));
    return false;
  }
  // Only a few checks hash at once; a guess beyond them is not checked and
  // costs its client no try.
  std::optional<TPasswordCheckSlot> slot;
  if (tries && !slot.emplace(*FAuthFailures)) {
    FAuthFailures->GiveBack(request.remoteAddress, now);
    response.statusCode = 429;
    WriteProblemResponse(request, response,
                         "Too many registry password checks at once; try again in a moment.");
    response.SetHeader("Retry-After", "1");
    return false;
  }
  const TRegistryAuthVerdict verdict = CheckRegistryAuth(
      request.methodType, request.path, authorization, FContext.registryPasswordHash);
  if (verdict == TRegistryAuthVerdict::Open || verdict == TRegistryAuthVerdict::Granted) {
    if (tries) FAuthFailures->GiveBack(request.remoteAddress, now);
    return true;
  }
  response.statusCode = 401;
  WriteProblemResponse(request, response,
                       verdict == TRegistryAuthVerdict::Wrong
                           ? "The registry password is wrong."
                           : "Changing the registry needs the registry password (HTTP Basic "
                             "authentication, any user name).");
  response.SetHeader("WWW-Authenticate", std::string(kRegistryChallenge));
  return false;
}

void TWebAPIModule::WebModuleDefaultHandlerAction(const TWebRequest& request,
                                                  TWebResponse& response) {
  if (IsApiPath(request.path)) response.statusCode = 404;
}

void TWebAPIModule::WebModuleAfterDispatch(const TWebRequest& request, TWebResponse& response) {
  if (!IsApiPath(request.path)) {
    ServeStaticFile(FContext.publicPath, FContext.staticFileCache.get(), request, response);
    SetSecurityHeaders(response);
    return;
  }
  if (response.statusCode >= 400 && response.statusCode <= 599)
    WriteProblemResponse(request, response, FDataBaseModule.TakeProblemDetail());
  // Every 503 of the API means "busy now": a writer or relay beyond its share,
  // or a database that stayed locked.
  if (response.statusCode == 503 && response.Header("Retry-After").empty())
    response.SetHeader("Retry-After", "1");
  response.SetHeader("Cache-Control",
                     request.methodType == TMethodType::Get ? "no-cache" : "no-store");
  SetSecurityHeaders(response);
}

void TWebAPIModule::SetSecurityHeaders(TWebResponse& response) {
  response.SetHeader("X-Content-Type-Options", "nosniff");
  response.SetHeader("Referrer-Policy", "same-origin");
  if (IsHTML(response.contentType)) {
    response.SetHeader("Content-Security-Policy", "frame-ancestors 'self'");
    response.SetHeader("X-Frame-Options", "SAMEORIGIN");
  }
}

}  // namespace kavreno
