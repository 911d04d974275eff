#pragma once
// The front door: checks that every request passes before the web module
// dispatches it, static paths included.
//
// - Host: the request must name this server. Known are the machine's own
//   addresses (every interface, IPv4 and IPv6, loopback included), "localhost",
//   the machine's host name (also with ".local"), and the names an office
//   lists in the settings (key HostNames). The port part is not looked at.
//   An unknown name answers 421; a request without Host, or with one that is
//   not a host and port, answers 400. This stops a web page whose name is
//   re-pointed at this server's address (DNS rebinding) from becoming
//   same-origin with it.
// - Origin: a request that carries Origin must come from the origin it
//   addresses (scheme http or https, the Host's name and port); else 403.
//   Requests without Origin (scripts, co-hosts) are not affected.
//
// The checks themselves are pure functions of the request values; the set of
// known names (TKnownHosts) is the only state.

#include <chrono>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/ThreadSafety.h"

namespace kavreno {

// The host and port parts of a Host value ("a.b:8080", "[::1]:80", "a.b").
// host keeps IPv6 brackets; port is "" when the value names none. False when
// the value is not of that form (empty, blanks, a port that is not 1 to 5
// digits, text after the brackets).
bool SplitHostAndPort(std::string_view value, std::string& host, std::string& port);

// The host is one of the loopback forms that always pass: "localhost",
// "127.0.0.1" (any 127.x.y.z) and "[::1]" (case-blind; a trailing dot on a
// name is ignored).
bool IsLoopbackHost(std::string_view host);

// The Origin value names the same origin as the request's Host value:
// "http://" or "https://" followed by the same host (case-blind) and the same
// port, where a missing port is 80 for http and for the Host, 443 for https.
// "null" and anything malformed never match.
bool IsSameOrigin(std::string_view origin, std::string_view hostValue);

// The names and addresses this server answers to. Thread-safe: one instance
// is shared by every web module of a server. The interface addresses are read
// again when they are older than a few seconds, and at once (at most once a
// second) when a name is not found, so that interfaces that come and go are
// picked up without a restart.
class TKnownHosts {
 public:
  // listed: further names (e.g. the settings' HostNames), compared case-blind.
  explicit TKnownHosts(std::vector<std::string> listed = {});

  // The host part of a Host value (IPv6 in brackets) names this server.
  bool Knows(std::string_view host);

  // The comma-separated list of the settings key, blanks around names removed,
  // empty names dropped.
  static std::vector<std::string> ParseList(std::string_view text);

 private:
  using TClock = std::chrono::steady_clock;
  bool Lookup(std::string_view normalized) const REQUIRES(FMutex);
  void Refresh(TClock::time_point now) REQUIRES(FMutex);

  TMutex FMutex;
  std::vector<std::string> FListed GUARDED_BY(FMutex);   // lower case, no trailing dot
  std::vector<std::string> FMachine GUARDED_BY(FMutex);  // addresses and host names, normalized
  TClock::time_point FReadAt GUARDED_BY(FMutex){};       // when FMachine was read
  bool FRead GUARDED_BY(FMutex) = false;
};

// What the guard decided: status 0 lets the request through; otherwise the
// status to answer with and the problem's detail.
struct TGuardVerdict {
  int status = 0;
  std::string detail;
};

// The Host and Origin checks in this order. hostValue and originValue are the
// header values; hasHost and hasOrigin whether the headers were sent.
TGuardVerdict GuardRequest(bool hasHost, std::string_view hostValue, bool hasOrigin,
                           std::string_view originValue, TKnownHosts& known);

// The detail of a 421 answer: which settings key to set.
extern const char* const kUnknownHostDetail;

}  // namespace kavreno
