#pragma once
// THttpServer: the HTTP/1.1 server of the process. It accepts connections,
// reads one request per connection, hands the request values to a web module
// from its pool and sends the module's answer; only this file's
// implementation knows sockets, threads and bytes.
//
// Wire behaviour, for every connection:
// - One request per connection: every answer carries "Connection: close",
//   then the connection is shut down and closed (no keep-alive).
// - Every answer carries "Server" (the server software text) and "Date".
// - The request head must arrive within headerTimeout of the connection being
//   accepted, and the body within bodyTimeout after the head; otherwise the
//   connection is closed without an answer. Sending an answer gives up when
//   the client accepts no data for bodyTimeout.
// - A malformed head, or a target that is not an absolute path ("/..."),
//   holds "%00", or decodes to a path that is not UTF-8, is answered 400; a
//   head beyond 64 KiB 431; a body beyond maxBodyBytes 413 (a Content-Length
//   over the limit is refused before any of the body is read).
// - Each connection is served on a worker thread of its own. Workers are
//   reused: idle workers accept the connections themselves, and the worker
//   that takes the last idle place starts a new one (with a small stack), so
//   one is always ready to accept; a worker is idle again as soon as its
//   answer is sent and the connection closed. Idle workers stay until Stop.
//   At most maxConnections connections are served at once (maxConnections + 1
//   workers); a connection beyond that is answered at once with a short
//   "503 Service Unavailable" (Connection: close) and closed by the worker
//   that accepted it. A slow client holds only its own connection and worker.
// - Web modules come from a pool: a request takes an idle module or creates
//   one with the factory (created on first use, reused, never released before
//   the server object is destroyed, so they outlive Stop and Start). When
//   maxWebModules modules are in use, the request is answered at once with
//   status 500 and a plain-text body saying that the maximum number of
//   concurrent connections is exceeded.
// - An exception escaping the factory or TWebModule::HandleRequest is answered
//   with the internal-error page (500, text/html). The page shows the error
//   message and the request path HTML-escaped, so it never reflects markup.
// - An answer with an empty body (other than a HEAD answer, 1xx, 204 or 304)
//   is sent as "<HTML><BODY><B>404 Not Found</B></BODY></HTML>" (code and
//   reason phrase) with content type "text/html; charset=utf-8".
// - 204 and 304 answers carry no body, no Content-Type and no Content-Length.
// - A response with contentFile set is streamed from the file with the file's
//   length as Content-Length; a file that cannot be opened is answered 500.
// - A HEAD request, or a response with headOnly set, sends the headers only,
//   with the Content-Length of the content or file the response names (none
//   when it names neither).
// - response.headers are sent as given, except Content-Length,
//   Transfer-Encoding, Connection, Server and Date, which the server owns;
//   CR and LF in a header value are sent as blanks.
//
// Thread safety: Start, Stop, SetPort and SetServerSoftware are called from
// one controlling thread (the window's), never at the same time. Active,
// Port, ServerSoftware and SetConnectionLog may be called from any thread.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "web/WebTypes.h"

namespace kavreno {

struct THttpServerOptions {
  uint16_t port = 8080;  // 0 = an ephemeral port (see Port())
  std::string serverSoftware = "Kavreno/0.0";
  std::chrono::milliseconds headerTimeout{10'000};
  std::chrono::milliseconds bodyTimeout{30'000};
  uint64_t maxBodyBytes = 2 * 1024 * 1024;
  size_t maxConnections = 256;
  size_t maxWebModules = 32;
};

using TWebModuleFactory = std::function<std::unique_ptr<TWebModule>()>;
// Receives one connection-log text (see web/ConnectionLog.h). Calls are
// serialised: never two at once.
using TConnectionLogHook = std::function<void(const std::string&)>;

class THttpServer {
 public:
  explicit THttpServer(TWebModuleFactory factory, THttpServerOptions options = {});
  // Stops the server, then releases the web modules.
  ~THttpServer();
  THttpServer(const THttpServer&) = delete;
  THttpServer& operator=(const THttpServer&) = delete;

  // Listens on 0.0.0.0 and, where the system has IPv6, on :: (IPv6 only) at
  // the port, both on the same port (IPv4 is bound first; with port 0, IPv6
  // takes the port IPv4 got). Does nothing when already active. Throws
  // std::runtime_error naming the port and the reason when binding fails (the
  // port is in use, or binding is refused); the server then stays stopped.
  void Start();
  // Closes the listeners and every open connection and joins every thread; a
  // worker inside HandleRequest is waited for. Does nothing when stopped.
  // The web modules stay for the next Start.
  void Stop();
  bool Active() const;
  // The port bound by the running server; 0 when stopped.
  uint16_t Port() const;

  // Take effect at the next Start.
  void SetPort(uint16_t port);
  void SetServerSoftware(std::string text);
  std::string ServerSoftware() const;

  // Sets (or, with an empty function, removes) the connection-log hook. With
  // no hook set, no log texts are built.
  void SetConnectionLog(TConnectionLogHook hook);

 private:
  struct TImpl;
  std::unique_ptr<TImpl> FImpl;
};

}  // namespace kavreno
