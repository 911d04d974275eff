#pragma once
// TWebAPIModule: the web module that answers every request. Its route table
// sends each /v0 path and method to one endpoint; every other path is a
// static file from the public folder. After the endpoint, WebModuleAfterDispatch
// finishes the answer: problem bodies and Cache-Control on /v0 paths, the
// whole static-file server elsewhere.
//
// One instance serves one request at a time (the server's pool hands it out)
// and is reused for the life of the process. It owns its data module and with
// it one database connection, and its own HTTP client for the relay; the
// static-file cache in its context is the only thing it shares with other
// instances.
//
// Adding a resource: declare its handlers in its section below, point its rows
// of the route table (web/WebAPI.cpp) at them, and write them in
// web/WebAPI<Resource>.cpp on the patterns of web/Endpoint.h.

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "store/DataBase.h"
#include "web/RelayClient.h"
#include "web/RequestGuard.h"
#include "web/WebTypes.h"

namespace kavreno {

class TStaticFileCache;

// The account a request declares in X-Kavreno-Account, as the history stores
// it: percent-decoded (the pages encode it: a header cannot carry every
// character), control characters removed, bytes that start no UTF-8
// character replaced, trimmed, cut to kAccountMaxBytes at a character
// boundary. A declaration, never a proof: nothing is decided by it.
inline constexpr size_t kAccountMaxBytes = 128;
std::string DeclaredAccount(std::string_view headerValue);
// The most records GET /v0/history answers at once (100 when limit is not given).
inline constexpr int64_t kHistoryLimitMax = 1000;
// The longest range of a usage report, in days (ten years and their leap days).
inline constexpr int64_t kReportsRangeDaysMax = 3653;
// Whether the request may run on a thread that serves other connections too
// (THttpServerOptions::runsOnIOThread): a GET or HEAD, which reads only this
// server's own files and gives up at once on a locked database; never a
// relay, which may wait seconds for a co-host.
bool RunsWithoutWaiting(const TWebRequest& request);

class TAuthFailureLimiter;

// The relays under way across every web module of a server. A relay waits up
// to a co-host's connect and answer bounds with its module held, so only a
// few may run at once; one beyond them is answered 503 at once. Thread-safe.
class TRelaySlots {
 public:
  explicit TRelaySlots(int limit = 8) : FLimit(limit) {}
  TRelaySlots(const TRelaySlots&) = delete;
  TRelaySlots& operator=(const TRelaySlots&) = delete;
  // Takes a slot when one is free.
  bool TryTake() {
    int inUse = FInUse.load();
    while (inUse < FLimit)
      if (FInUse.compare_exchange_weak(inUse, inUse + 1)) return true;
    return false;
  }
  void Release() { FInUse.fetch_sub(1); }
  int InUse() const { return FInUse.load(); }
  int Limit() const { return FLimit; }

 private:
  const int FLimit;
  std::atomic<int> FInUse{0};
};

// What every web module instance is made from; the host builds it once.
struct TWebContext {
  // BasePath + "public": the root of the static files.
  std::filesystem::path publicPath;
  // The database each instance's data module opens.
  TStoreOptions storeOptions;
  // Digests and lead-byte results of static files, shared by all instances
  // (thread-safe). May be null: then every static request reads its file.
  std::shared_ptr<TStaticFileCache> staticFileCache;
  // Bounds of the relay's wait for a co-host (tests shorten them).
  TRelayTimeouts relayTimeouts{};
  // The names and addresses requests must name in Host (thread-safe, shared
  // by all instances). Null: each instance knows the machine's own names and
  // no listed ones.
  std::shared_ptr<TKnownHosts> knownHosts{};
  // Shared by every instance; null: relays are not counted.
  std::shared_ptr<TRelaySlots> relaySlots{};
  // The registry password's stored hash (web/RegistryAuth.h); empty: no
  // password, every request as before.
  std::string registryPasswordHash{};
  // The failed password attempts per address, shared by every instance. Null:
  // each instance counts its own.
  std::shared_ptr<TAuthFailureLimiter> authFailures{};
  // RejectOverlaps: bookings and changes that overlap another reservation of
  // the same item are refused with 409 (TDataBaseModule::SetRejectOverlaps).
  bool rejectOverlaps = false;
};

class TWebAPIModule : public TWebModule {
 public:
  // Puts "/v0" in front of every path of the route table and creates the data
  // module (its connection opens on first use).
  explicit TWebAPIModule(TWebContext context);
  ~TWebAPIModule() override;
  TWebAPIModule(const TWebAPIModule&) = delete;
  TWebAPIModule& operator=(const TWebAPIModule&) = delete;

  // First the front door (web/RequestGuard.h): a request whose Host names
  // another server (421), that has no usable Host (400), or whose Origin is
  // another site (403) runs nothing and gets a problem body, whatever its
  // path. Then, when a registry password is set, a guarded write without it
  // runs nothing (RegistryAuthPasses). Then, on a path beginning "/v0" (exact case), runs the first
  // action whose method (or "any") and whole path (ASCII letters case-blind) match; else (and on
  // every other path) WebModuleDefaultHandlerAction; then WebModuleAfterDispatch. An exception from
  // a handler escapes unhandled (the server answers with the internal-error page).
  void HandleRequest(const TWebRequest& request, TWebResponse& response) override;

  // A handler of the route table.
  using THandler = void (TWebAPIModule::*)(const TWebRequest&, TWebResponse&);

  // No action matched: 404 for a path beginning "/v0" (exact case); any other
  // path is left to the static-file step.
  void WebModuleDefaultHandlerAction(const TWebRequest& request, TWebResponse& response);
  // On paths beginning "/v0" (exact case): a status from 400 to 599 gets a
  // problem body (which may turn it into 501; its detail is the data module's
  // own when it gave one), and Cache-Control is "no-cache" for GET, "no-store"
  // otherwise. Every other path is served as a static file. Every answer gets
  // X-Content-Type-Options "nosniff" and Referrer-Policy "same-origin"; an
  // HTML answer also forbids framing by other sites (Content-Security-Policy
  // frame-ancestors 'self', X-Frame-Options SAMEORIGIN).
  void WebModuleAfterDispatch(const TWebRequest& request, TWebResponse& response);
  // The headers every answer of the module carries (see above).
  static void SetSecurityHeaders(TWebResponse& response);
  // The registry password's gate (web/RegistryAuth.h), only called with a
  // password set: true to go on; otherwise fills the answer — 401 with
  // WWW-Authenticate and a problem body when the password is missing or
  // wrong, 429 with Retry-After when the address has failed too often.
  bool RegistryAuthPasses(const TWebRequest& request, TWebResponse& response);

  // ---- Configuration (web/WebAPIConfig.cpp) ----------------------------------
  // GET /v0/configuration?items=a,b: read pattern, "items" required.
  void WebAPIModuleConfigGetAction(const TWebRequest& request, TWebResponse& response);
  // PUT /v0/configuration: write pattern, empty form (204).
  void WebAPIModuleConfigPutAction(const TWebRequest& request, TWebResponse& response);

  // ---- Reservation tables (web/WebAPIReservationTables.cpp) -----------------
  // GET /v0/tables: one table (table_id, which wins), every table with its
  // "disable" member (with_disable=1; another integer answers 400), or the
  // tables in use. Read pattern.
  void WebAPIModuleReservationTablesGetAction(const TWebRequest& request, TWebResponse& response);
  // POST /v0/tables: write pattern, JSON form (201).
  void WebAPIModuleReservationTablesPostAction(const TWebRequest& request, TWebResponse& response);
  // PUT /v0/tables: write pattern, empty form (204).
  void WebAPIModuleReservationTablesPutAction(const TWebRequest& request, TWebResponse& response);
  // DELETE /v0/tables?table_id=: delete pattern.
  void WebAPIModuleReservationTablesDeleteAction(const TWebRequest& request,
                                                 TWebResponse& response);
  // PUT /v0/tables/order: write pattern, JSON form (a 204 goes without body).
  void WebAPIModuleReservationTablesPutOrderAction(const TWebRequest& request,
                                                   TWebResponse& response);
  // ---- Items (web/WebAPIItems.cpp) ------------------------------------------
  // GET /v0/items?table_id=: the table's items in use, or with with_disable=1
  // all of them (another integer answers 400). Read pattern.
  void WebAPIModuleItemsGetAction(const TWebRequest& request, TWebResponse& response);
  // POST /v0/items?table_id=: write pattern, JSON form (201).
  void WebAPIModuleItemsPostAction(const TWebRequest& request, TWebResponse& response);
  // PUT /v0/items?table_id=: write pattern, empty form (204).
  void WebAPIModuleItemsPutAction(const TWebRequest& request, TWebResponse& response);
  // DELETE /v0/items?table_id=&item_id=: delete pattern.
  void WebAPIModuleItemsDeleteAction(const TWebRequest& request, TWebResponse& response);
  // PUT /v0/items/order: write pattern, empty form (204), no table_id.
  void WebAPIModuleItemsPutOrderAction(const TWebRequest& request, TWebResponse& response);
  // ---- Reservations (web/WebAPIReservations.cpp) ----------------------------
  // GET /v0/reservations: the range listing (table_id, start_datetime,
  // end_datetime, checked in this order; 400 when one is missing) or, with
  // the key last_uses, the last uses (table_id, datetime). Read pattern
  // without the If-Modified-Since test and without Last-Modified. With
  // overlaps refused (TWebContext::rejectOverlaps), its 200 and 304 answers
  // carry "X-Kavreno-Reject-Overlaps: 1", which the pages read.
  void WebAPIModuleReservationsGetAction(const TWebRequest& request, TWebResponse& response);
  // GET /v0/reservations.ics?table_id=[&user_id=][&item_id=]: the table's
  // calendar feed (TDataBaseModule::ReservationsFeedGet), or without table_id
  // one person's over every table (ReservationsPersonFeedGet, user_id
  // required), as "text/calendar; charset=utf-8" with an ETag, for calendar
  // applications: no Accept check (they send none, or text/calendar). 400
  // when both table_id and user_id are missing or one of the three is not an
  // integer; 404 for an unknown table or, without one, user; 304 when
  // If-None-Match equals the ETag, which follows the query, the stamps of
  // reservations, items, users and tables, and the local date (the feed's
  // range moves with it). In web/WebAPIReservationsFeed.cpp.
  void WebAPIModuleReservationsFeedGetAction(const TWebRequest& request, TWebResponse& response);
  // POST /v0/reservations?table_id=: booking; write pattern, JSON form (201).
  void WebAPIModuleReservationsPostAction(const TWebRequest& request, TWebResponse& response);
  // PUT /v0/reservations?table_id=: one change; write pattern, empty form (204).
  void WebAPIModuleReservationsPutAction(const TWebRequest& request, TWebResponse& response);
  // DELETE /v0/reservations?table_id=&reservation_id=: cancel; delete pattern.
  void WebAPIModuleReservationsDeleteAction(const TWebRequest& request, TWebResponse& response);
  // ---- Users (web/WebAPIUsers.cpp) ------------------------------------------
  // GET /v0/users: read pattern; the first key present of user_id (a lookup),
  // user_account (a lookup), with_disable (only 1; another integer answers
  // 400) chooses, else the listing of enabled users.
  void WebAPIModuleUsersGetAction(const TWebRequest& request, TWebResponse& response);
  // POST /v0/users: write pattern, JSON form (201).
  void WebAPIModuleUsersPostAction(const TWebRequest& request, TWebResponse& response);
  // PUT /v0/users: write pattern, empty form (204).
  void WebAPIModuleUsersPutAction(const TWebRequest& request, TWebResponse& response);
  // DELETE /v0/users?user_id=: delete pattern.
  void WebAPIModuleUsersDeleteAction(const TWebRequest& request, TWebResponse& response);
  // PUT /v0/users/order: write pattern, empty form (204).
  void WebAPIModuleUsersPutOrderAction(const TWebRequest& request, TWebResponse& response);
  // ---- Calendar (web/WebAPICalendar.cpp) ------------------------------------
  // GET /v0/calendar?start_date=&end_date=: read pattern, both keys required.
  // PUT /v0/calendar?start_date=&end_date=: write pattern, both keys
  // required, empty form (204). Both bounds are local dates: a bare date as it
  // stands, a date-time by its local date part.
  void WebAPIModuleCalendarGetAction(const TWebRequest& request, TWebResponse& response);
  void WebAPIModuleCalendarPutAction(const TWebRequest& request, TWebResponse& response);
  // ---- In/out boards and whereabouts (web/WebAPIInoutboards.cpp) ------------
  // GET /v0/inoutboards[?with_disable=1]: read pattern; with_disable is
  // converted before the conditional check (any value but 1: 400).
  void WebAPIModuleInoutboardsGetAction(const TWebRequest& request, TWebResponse& response);
  // POST and PUT /v0/inoutboards: write pattern, JSON form (201, 204).
  void WebAPIModuleInoutboardsPostAction(const TWebRequest& request, TWebResponse& response);
  void WebAPIModuleInoutboardsPutAction(const TWebRequest& request, TWebResponse& response);
  // PUT /v0/Inoutboards/order: write pattern, empty form (204).
  void WebAPIModuleInoutboardsPutOrderAction(const TWebRequest& request, TWebResponse& response);
  // DELETE /v0/inoutboards?board_id=: delete pattern.
  void WebAPIModuleInoutboardsDeleteAction(const TWebRequest& request, TWebResponse& response);
  // The same five on /v0/whereabouts, with the key whereabouts_id.
  void WebAPIModuleWhereaboutsGetAction(const TWebRequest& request, TWebResponse& response);
  void WebAPIModuleWhereaboutsPostAction(const TWebRequest& request, TWebResponse& response);
  void WebAPIModuleWhereaboutsPutAction(const TWebRequest& request, TWebResponse& response);
  void WebAPIModuleWhereaboutsPutOrderAction(const TWebRequest& request, TWebResponse& response);
  void WebAPIModuleWhereaboutsDeleteAction(const TWebRequest& request, TWebResponse& response);
  // ---- Attendance (web/WebAPIAttendance.cpp) --------------------------------
  // GET /v0/attendance: the lookup when user_id is present (converted after
  // the conditional check; with_disable is then ignored), else as the boards
  // listing with with_disable.
  void WebAPIModuleAttendanceGetAction(const TWebRequest& request, TWebResponse& response);
  // POST /v0/attendance: write pattern, JSON form (201).
  void WebAPIModuleAttendancePostAction(const TWebRequest& request, TWebResponse& response);
  // PUT /v0/attendance and /v0/attendance/order: write pattern, empty form (204).
  void WebAPIModuleAttendancePutAction(const TWebRequest& request, TWebResponse& response);
  void WebAPIModuleAttendancePutOrderAction(const TWebRequest& request, TWebResponse& response);
  // DELETE /v0/attendance?user_id=: delete pattern.
  void WebAPIModuleAttendanceDeleteAction(const TWebRequest& request, TWebResponse& response);
  // ---- Co-hosts and relay (web/WebAPICoHosts.cpp) ---------------------------
  // GET /v0/co_hosts[?with_url=1]: read pattern, as the boards listing;
  // with_url=1 adds host_host and host_port (any other integer: 400).
  void WebAPIModuleCoHostsGetAction(const TWebRequest& request, TWebResponse& response);
  // POST and PUT /v0/co_hosts: write pattern, JSON form (201, 204).
  void WebAPIModuleCoHostsPostAction(const TWebRequest& request, TWebResponse& response);
  void WebAPIModuleCoHostsPutAction(const TWebRequest& request, TWebResponse& response);
  // PUT /v0/co_hosts/order: write pattern, empty form (204).
  void WebAPIModuleCoHostsPutOrderAction(const TWebRequest& request, TWebResponse& response);
  // DELETE /v0/co_hosts?host_id=: delete pattern.
  void WebAPIModuleCoHostsDeleteAction(const TWebRequest& request, TWebResponse& response);
  // GET /v0/co_hosts/Inoutboards and /v0/co_hosts/attendance. From a client:
  // the listing of the co-host host_id, fetched through FRelayClient (400 without
  // host_id, 404 for an unknown one, 504 when the co-host cannot be reached
  // in time, 502 when it refuses this server with 400). From a co-host (a
  // User-Agent beginning "Kavreno"): this server's plain listing, answered
  // only when the caller is registered under its address and the port in
  // its Kavreno key (else 400); never relayed further. Only the attendance
  // answer carries ETag and Last-Modified and can be 304.
  void WebAPIModuleCoHostsGetInoutboardsAction(const TWebRequest& request, TWebResponse& response);
  void WebAPIModuleCoHostsGetAttendanceAction(const TWebRequest& request, TWebResponse& response);
  // ---- History of changes (web/WebAPIHistory.cpp) ----------------------------
  // GET /v0/history: filters resource (a recorded resource's name), id (with
  // resource), user_id, start_datetime, end_datetime (ISO 8601, inclusive);
  // paging limit (1 to kHistoryLimitMax, default 100) and before (a
  // history_id). 415 without JSON in Accept; 400 (with the reason) for a
  // value that does not read; 304 when If-None-Match is the ETag (the query
  // and the newest and oldest record). No Last-Modified.
  void WebAPIModuleHistoryGetAction(const TWebRequest& request, TWebResponse& response);
  // ---- Reports (web/WebAPIReports.cpp) ---------------------------------------
  // GET /v0/reports/usage?table_id=&start_date=&end_date=[&open=hh:mm-hh:mm]
  // (TDataBaseModule::ReportsUsageGet) and GET
  // /v0/reports/attendance?board_id=&month=yyyy-mm (ReportsAttendanceGet).
  // 415 without JSON in Accept; 400 (the detail naming the key) for a key
  // missing or a value that does not read, a reversed range or one over
  // kReportsRangeDaysMax days; 404 for an unknown table or board; 304 when
  // If-None-Match is the ETag (the query and what the report reads: the
  // stamps of its tables, the history's extent and today's date). No
  // Last-Modified.
  void WebAPIModuleReportsUsageGetAction(const TWebRequest& request, TWebResponse& response);
  void WebAPIModuleReportsAttendanceGetAction(const TWebRequest& request, TWebResponse& response);

 private:
  // The client side of both relay endpoints: 400 without host_id, 404 for
  // an unknown co-host, 502 for one whose stored address is unusable; else
  // CoHostRelay with remotePath and this server's port as the Kavreno key.
  void RelayToCoHost(const TWebRequest& request, TWebResponse& response,
                     std::string_view remotePath);
  // GETs target ("/path?query") from the co-host at address through FRelayClient
  // and leaves the outcome in response. Passed on are only a 200 whose body is
  // JSON (with "application/json; charset=utf-8" and the co-host's ETag and
  // Last-Modified) or empty, and a 304; a co-host's 400 becomes 502, its other
  // statuses from 400 to 599 stay; every other answer (1xx, other 2xx, 3xx, a
  // 200 that is not JSON) is 502; 504 when no status came back. Passes on the
  // request's If-None-Match and If-Modified-Since and no other header. While
  // all relay slots are taken, 503 with Retry-After at once, nothing sent.
  void CoHostRelay(const TCoHostAddress& address, const std::string& target,
                   const TWebRequest& request, TWebResponse& response);

  struct TAction {
    std::string name;
    std::optional<TMethodType> method;  // nullopt: any method
    std::string path;                   // "/v0" + the design path
    THandler handler;
  };

  TWebContext FContext;
  std::shared_ptr<TKnownHosts> FKnownHosts;
  std::shared_ptr<TAuthFailureLimiter> FAuthFailures;
  std::vector<TAction> FActions;
  // Every endpoint of this instance uses this one data module.
  TDataBaseModule FDataBaseModule;
  // The relay's HTTP client; one relay at a time, like the module.
  TRelayClient FRelayClient;
};

}  // namespace kavreno
