#include "web/RequestGuard.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>

#include "base/Text.h"

namespace kavreno {

const char* const kUnknownHostDetail =
    "This server does not answer to that host name. Reach it by one of its addresses, or list "
    "the name in the settings key HostNames (section [httpd], comma-separated) and restart.";

namespace {

constexpr const char* kForeignOriginDetail = "Requests from pages of another origin are refused.";
constexpr const char* kNoHostDetail = "The request needs a Host header naming this server.";

// How long the interface addresses are taken as current, and how often a
// name that is not found may read them again.
constexpr std::chrono::seconds kRefreshAfter{5};
constexpr std::chrono::seconds kRefreshOnMissAfter{1};

bool IsDigits(std::string_view text) {
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool IsNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_';
}

// One comparable form for a host: IPv4 and IPv6 addresses as the system
// writes them (IPv6 in brackets, without a zone), names in lower case
// without a trailing dot. "" when it is none of these.
// "[" + text + "]", appended piece by piece: g++ 12 warns (-Wrestrict,
// wrongly) at -O2 on "[" + std::string(...).
std::string Bracketed(std::string_view text) {
  std::string out(1, '[');
  out.append(text);
  out += ']';
  return out;
}

std::string Normalize(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    std::string inner(host.substr(1, host.size() - 2));
    const size_t zone = inner.find('%');
    if (zone != std::string::npos) inner.resize(zone);
    in6_addr a6{};
    if (inet_pton(AF_INET6, inner.c_str(), &a6) != 1) return {};
    char text[INET6_ADDRSTRLEN];
    if (!inet_ntop(AF_INET6, &a6, text, sizeof text)) return {};
    return Bracketed(text);
  }
  if (host.empty() || !std::all_of(host.begin(), host.end(), IsNameChar)) return {};
  std::string name = LowerTextASCII(host);
  if (name.back() == '.') name.pop_back();
  in_addr a4{};
  if (!name.empty() && inet_pton(AF_INET, name.c_str(), &a4) == 1) {
    char text[INET_ADDRSTRLEN];
    if (inet_ntop(AF_INET, &a4, text, sizeof text)) return text;
  }
  return name;
}

void AddUnique(std::vector<std::string>& names, std::string name) {
  if (name.empty()) return;
  if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(std::move(name));
}

// The machine's addresses (every interface that is up) and host names.
std::vector<std::string> ReadMachineNames() {
  std::vector<std::string> names;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) == 0) {
    for (const ifaddrs* entry = list; entry; entry = entry->ifa_next) {
      if (!entry->ifa_addr || !(entry->ifa_flags & IFF_UP)) continue;
      char text[INET6_ADDRSTRLEN];
      if (entry->ifa_addr->sa_family == AF_INET) {
        const auto* a = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
        if (inet_ntop(AF_INET, &a->sin_addr, text, sizeof text)) AddUnique(names, text);
      } else if (entry->ifa_addr->sa_family == AF_INET6) {
        const auto* a = reinterpret_cast<const sockaddr_in6*>(entry->ifa_addr);
        if (inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof text))
          AddUnique(names, Bracketed(text));
      }
    }
    freeifaddrs(list);
  }
  char host[256] = {};
  if (gethostname(host, sizeof host - 1) == 0 && host[0] != '\0') {
    const std::string name = Normalize(host);
    AddUnique(names, name);
    // A dotted name's first label is what a resolver's search list completes.
    if (const size_t dot = name.find('.'); dot != std::string::npos && dot > 0)
      AddUnique(names, name.substr(0, dot));
    if (!name.empty()) {
      AddUnique(names, name + ".local");
      if (const size_t dot = name.find('.'); dot != std::string::npos && dot > 0)
        AddUnique(names, name.substr(0, dot) + ".local");
    }
  }
  return names;
}

}  // namespace

bool SplitHostAndPort(std::string_view value, std::string& host, std::string& port) {
  host.clear();
  port.clear();
  std::string_view rest;
  if (!value.empty() && value.front() == '[') {
    const size_t close = value.find(']');
    if (close == std::string_view::npos) return false;
    host = std::string(value.substr(0, close + 1));
    rest = value.substr(close + 1);
  } else {
    const size_t colon = value.find(':');
    host = std::string(value.substr(0, colon));
    rest = colon == std::string_view::npos ? std::string_view{} : value.substr(colon);
  }
  if (host.empty()) return false;
  if (host.front() != '[' && !std::all_of(host.begin(), host.end(), IsNameChar)) return false;
  if (!rest.empty()) {
    if (rest.front() != ':') return false;
    rest.remove_prefix(1);
    if (!IsDigits(rest) || rest.size() > 5) return false;
    port = std::string(rest);
  }
  return true;
}

bool IsLoopbackHost(std::string_view host) {
  const std::string name = Normalize(host);
  if (name == "localhost" || name == "[::1]") return true;
  in_addr a4{};
  return inet_pton(AF_INET, name.c_str(), &a4) == 1 && (ntohl(a4.s_addr) >> 24) == 127;
}

bool IsSameOrigin(std::string_view origin, std::string_view hostValue) {
  std::string defaultPort;
  if (origin.starts_with("http://")) {
    origin.remove_prefix(7);
    defaultPort = "80";
  } else if (origin.starts_with("https://")) {
    origin.remove_prefix(8);
    defaultPort = "443";
  } else {
    return false;
  }
  std::string originHost, originPort, host, port;
  if (!SplitHostAndPort(origin, originHost, originPort)) return false;
  if (!SplitHostAndPort(hostValue, host, port)) return false;
  if (originPort.empty()) originPort = defaultPort;
  if (port.empty()) port = "80";
  const auto number = [](const std::string& digits) { return std::stoul(digits); };
  const std::string a = Normalize(originHost);
  return !a.empty() && a == Normalize(host) && number(originPort) == number(port);
}

TKnownHosts::TKnownHosts(std::vector<std::string> listed) {
  for (const std::string& name : listed) AddUnique(FListed, Normalize(name));
}

std::vector<std::string> TKnownHosts::ParseList(std::string_view text) {
  std::vector<std::string> names;
  while (!text.empty()) {
    const size_t comma = text.find(',');
    const std::string_view name = TrimText(text.substr(0, comma));
    if (!name.empty()) names.emplace_back(name);
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return names;
}

bool TKnownHosts::Lookup(std::string_view normalized) const {
  return std::find(FListed.begin(), FListed.end(), normalized) != FListed.end() ||
         std::find(FMachine.begin(), FMachine.end(), normalized) != FMachine.end();
}

void TKnownHosts::Refresh(TClock::time_point now) {
  FMachine = ReadMachineNames();
  FReadAt = now;
  FRead = true;
}

bool TKnownHosts::Knows(std::string_view host) {
  if (IsLoopbackHost(host)) return true;
  const std::string name = Normalize(host);
  if (name.empty()) return false;
  const TClock::time_point now = TClock::now();
  TMutexLock lock(FMutex);
  if (!FRead || now - FReadAt >= kRefreshAfter) Refresh(now);
  if (Lookup(name)) return true;
  if (now - FReadAt < kRefreshOnMissAfter) return false;
  Refresh(now);
  return Lookup(name);
}

TGuardVerdict GuardRequest(bool hasHost, std::string_view hostValue, bool hasOrigin,
                           std::string_view originValue, TKnownHosts& known) {
  std::string host, port;
  if (!hasHost || !SplitHostAndPort(hostValue, host, port)) return {400, kNoHostDetail};
  if (!known.Knows(host)) return {421, kUnknownHostDetail};
  if (hasOrigin && !IsSameOrigin(originValue, hostValue)) return {403, kForeignOriginDetail};
  return {};
}

}  // namespace kavreno
