#include "web/WebAPI.h"

#include <iterator>
#include <string_view>

#include "json/JSONPack.h"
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
    {"ReservationTablesGet", M::Get, "/tables", kNotYet},
    {"ReservationTablesPost", M::Post, "/tables", kNotYet},
    {"ReservationTablesPut", M::Put, "/tables", kNotYet},
    {"ReservationTablesDelete", M::Delete, "/tables", kNotYet},
    {"ReservationTablesPutOrder", M::Put, "/tables/order", kNotYet},
    // ---- Items
    {"ItemsGet", M::Get, "/items", kNotYet},
    {"ItemsPost", M::Post, "/items", kNotYet},
    {"ItemsPut", M::Put, "/items", kNotYet},
    {"ItemsDelete", M::Delete, "/items", kNotYet},
    {"ItemsPutOrder", M::Put, "/items/order", kNotYet},
    // ---- Reservations
    {"ReservationsGet", M::Get, "/reservations", &TWebAPIModule::WebAPIModuleReservationsGetAction},
    {"ReservationsPost", M::Post, "/reservations",
     &TWebAPIModule::WebAPIModuleReservationsPostAction},
    {"ReservationsPut", M::Put, "/reservations", &TWebAPIModule::WebAPIModuleReservationsPutAction},
    {"ReservationsDelete", M::Delete, "/reservations",
     &TWebAPIModule::WebAPIModuleReservationsDeleteAction},
    // ---- Users
    {"UsersGet", M::Get, "/users", kNotYet},
    {"UsersPost", M::Post, "/users", kNotYet},
    {"UsersPut", M::Put, "/users", kNotYet},
    {"UsersDelete", M::Delete, "/users", kNotYet},
    {"UsersPutOrder", M::Put, "/users/order", kNotYet},
    // ---- Calendar
    {"CalendarGet", M::Get, "/calendar", kNotYet},
    {"CalendarPut", M::Put, "/calendar", kNotYet},
    // ---- Configuration
    {"ConfigGet", M::Get, "/configuration", &TWebAPIModule::WebAPIModuleConfigGetAction},
    {"ConfigPut", M::Put, "/configuration", &TWebAPIModule::WebAPIModuleConfigPutAction},
    // ---- Attendance
    {"AttendanceGet", M::Get, "/attendance", kNotYet},
    {"AttendancePost", M::Post, "/attendance", kNotYet},
    {"AttendancePut", M::Put, "/attendance", kNotYet},
    {"AttendanceDelete", M::Delete, "/attendance", kNotYet},
    {"AttendancePutOrder", M::Put, "/attendance/order", kNotYet},
    // ---- In/out boards
    {"InoutboardsGet", M::Get, "/inoutboards", kNotYet},
    {"InoutboardsPost", M::Post, "/inoutboards", kNotYet},
    {"InoutboardsPut", M::Put, "/inoutboards", kNotYet},
    {"InoutboardsDelete", M::Delete, "/inoutboards", kNotYet},
    {"InoutboardsPutOrder", M::Put, "/Inoutboards/order", kNotYet},
    // ---- Whereabouts
    {"WhereaboutsGet", M::Get, "/whereabouts", kNotYet},
    {"WhereaboutsPost", M::Post, "/whereabouts", kNotYet},
    {"WhereaboutsPut", M::Put, "/whereabouts", kNotYet},
    {"WhereaboutsDelete", M::Delete, "/whereabouts", kNotYet},
    {"WhereaboutsPutOrder", M::Put, "/whereabouts/order", kNotYet},
    // ---- Co-hosts and relay
    {"CoHostsGet", M::Get, "/co_hosts", kNotYet},
    {"CoHostsPost", M::Post, "/co_hosts", kNotYet},
    {"CoHostsPut", M::Put, "/co_hosts", kNotYet},
    {"CoHostsDelete", M::Delete, "/co_hosts", kNotYet},
    {"CoHostsPutOrder", M::Put, "/co_hosts/order", kNotYet},
    {"CoHostsGetInoutboards", M::Get, "/co_hosts/Inoutboards", kNotYet},
    {"CoHostsGetAttendance", M::Get, "/co_hosts/attendance", kNotYet},
};

constexpr std::string_view kApiPrefix = "/v0";

// Letter case counts here, unlike in route matching: "/V0/x" is a static path.
bool IsApiPath(std::string_view path) {
  return path.starts_with(kApiPrefix);
}

}  // namespace

TWebAPIModule::TWebAPIModule(TWebContext context)
    : FContext(std::move(context)), DataBaseModule(FContext.storeOptions) {
  FActions.reserve(std::size(kRoutes));
  for (const TRouteRow& row : kRoutes)
    FActions.push_back(
        TAction{row.name, row.method, std::string(kApiPrefix) + row.path, row.handler});
}

TWebAPIModule::~TWebAPIModule() = default;

void TWebAPIModule::HandleRequest(const TWebRequest& request, TWebResponse& response) {
  if (request.methodType == TMethodType::Head) response.headOnly = true;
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
  (this->*handler)(request, response);
  WebModuleAfterDispatch(request, response);
}

void TWebAPIModule::WebModuleDefaultHandlerAction(const TWebRequest& request,
                                                  TWebResponse& response) {
  if (IsApiPath(request.path)) response.statusCode = 404;
}

void TWebAPIModule::WebModuleAfterDispatch(const TWebRequest& request, TWebResponse& response) {
  if (!IsApiPath(request.path)) {
    ServeStaticFile(FContext.publicPath, FContext.staticFileCache.get(), request, response);
    return;
  }
  if (response.statusCode >= 400 && response.statusCode <= 599)
    WriteProblemResponse(request, response);
  response.SetHeader("Cache-Control",
                     request.methodType == TMethodType::Get ? "no-cache" : "no-store");
}

}  // namespace kavreno
