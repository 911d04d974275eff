#pragma once
// TRelayClient: the HTTP client with which the relay fetches a listing from a
// co-host. Plain HTTP/1.1 over IPv4, GET only; it sends the fixed headers
//   Accept: application/json, text/plain; q=0.9, text/html;q=0.8,
//   Accept-Charset: utf-8, *;q=0.8
//   User-Agent: Kavreno/co_host
// plus Host and the extra headers set for the exchange, and nothing else: no
// cookies (none sent, none kept), no redirects followed, no proxy. Each Get
// opens its own connection and closes it when the answer is read.
//
// Get tells the two outcomes apart: the co-host answered with an HTTP status
// (whatever it is), or the exchange failed without one (the host is not a
// name or IPv4 address, the target not a path, the name does not resolve, the connection is
// refused, lost or times out, the answer is not HTTP or is larger than the limit).
//
// Not thread-safe: one web module owns one client and runs one relay at a time.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kavreno {

struct TRelayTimeouts {
  // From the start of the connection attempt until the connection stands.
  // Name resolution is not bounded by it: a host name takes as long as the
  // system's resolver takes.
  std::chrono::milliseconds connect{3'000};
  // From the request being sent until the whole answer has arrived.
  std::chrono::milliseconds read{10'000};
};

// What one GET brought back.
struct TRelayAnswer {
  bool answered = false;  // false: no HTTP status came back (see error)
  int statusCode = 0;     // the co-host's status, when answered
  std::string body;       // the co-host's body, as received
  std::string contentType;
  std::string etag;          // the ETag header, "" when none
  std::string lastModified;  // the Last-Modified header text, "" when none
  std::string error;         // why the exchange failed, when !answered
};

class TRelayClient {
 public:
  // An answer body beyond this many bytes fails the exchange.
  static constexpr size_t kMaxBodyBytes = 8 * 1024 * 1024;

  explicit TRelayClient(TRelayTimeouts timeouts = {});
  ~TRelayClient();
  TRelayClient(const TRelayClient&) = delete;
  TRelayClient& operator=(const TRelayClient&) = delete;

  // The extra request headers of the next Get; kept until cleared.
  void ClearExtraHeaders();
  void AddExtraHeader(std::string name, std::string value);

  // GETs target ("/path?query", printable ASCII without blanks) from host
  // (an IPv4 address, or a name of letters, digits, hyphens and dots resolved
  // to IPv4 addresses) at port. The request is built from these parts as
  // they are; nothing is split out of a text. Never throws for a failed
  // exchange.
  TRelayAnswer Get(std::string_view host, uint16_t port, std::string_view target);

 private:
  TRelayTimeouts FTimeouts;
  std::vector<std::pair<std::string, std::string>> FExtraHeaders;
  struct TIO;
  std::unique_ptr<TIO> FIO;
};

}  // namespace kavreno
