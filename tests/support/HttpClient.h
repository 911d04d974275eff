#pragma once
// A small blocking HTTP/1.1 client for tests. It talks to a server on the
// loopback address, one request per connection ("Connection: close"), and
// never waits longer than its time-out, so a test cannot hang on a server.
//
//   auto r = kavreno::test::Request(port, "GET", "/v0/users?with_disable=1",
//                                   {{"Accept", "application/json"}});
//   EXPECT_EQ(r.status, 200);
//   EXPECT_EQ(r.Header("Content-Type"), "application/json; charset=utf-8");
//
// For malformed, stalled or dropped requests use RawConnection, which sends
// bytes exactly as given.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kavreno::test {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpResponse {
  int status = 0;
  std::string reason;
  HttpHeaders headers;  // in the order received
  std::string body;

  // First header of that name (case-blind), "" when absent.
  std::string Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
};

// Parses a whole answer as read until the server closed: status line,
// headers, and the body (cut at Content-Length when there is one; chunked
// bodies are decoded). Throws std::runtime_error when it is no HTTP answer.
HttpResponse ParseResponse(std::string_view raw);

// Sends one request to 127.0.0.1:port (host "::1" for IPv6) and reads the
// answer until the server closes the connection. Adds "Host" (unless given),
// "Connection: close", and "Content-Length" when there is a body or the
// method is POST, PUT or PATCH. Throws std::runtime_error when the connection
// fails, the answer is malformed, or the time-out passes.
HttpResponse Request(uint16_t port, std::string_view method, std::string_view target,
                     const HttpHeaders& headers = {}, std::string_view body = {},
                     std::chrono::milliseconds timeout = std::chrono::seconds(10),
                     const std::string& host = "127.0.0.1");

// A blocking socket connected to 127.0.0.1:port, or -1. With smallWindow its
// receive buffer is set to 4 KiB before connecting, so an answer of megabytes
// stays with the server instead of disappearing into the system's buffers.
// The caller closes it.
int ConnectLoopback(uint16_t port, bool smallWindow = false);

// One raw TCP connection for requests the client above cannot make.
class RawConnection {
 public:
  // Connects to host:port; throws std::runtime_error on failure.
  explicit RawConnection(uint16_t port, const std::string& host = "127.0.0.1");
  ~RawConnection();
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  // Sends all bytes; false when the server has closed or reset the connection.
  bool Send(std::string_view bytes);
  // Reads until the server closes the connection, an error, or the time-out.
  // Returns what arrived; Closed() tells whether the server closed (or reset)
  // the connection within the time-out.
  std::string ReadUntilClose(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Reads at least n bytes (or until close or time-out); returns what arrived.
  std::string ReadSome(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  bool Closed() const { return FClosed; }
  // Ends the connection at once with a reset (RST) instead of an orderly close.
  void Reset();

 private:
  int FFD = -1;
  bool FClosed = false;
};

}  // namespace kavreno::test
