#pragma once
// THttpServer: the HTTP/1.1 server of the process. It accepts connections,
// reads one request per connection, hands the request values to a web module
// from its pool and sends the module's answer. Start and stop are
// web/HttpServer.cpp's, listening and accepting web/HttpListener.cpp's, a
// connection's life web/HttpConnection.h's (with where its request runs,
// web/HttpDispatch.cpp, and sending its answer, web/HttpSending.cpp); request
// building (web/HttpRequest.h), answer writing (web/HttpAnswer.h) and the
// worker threads (web/WorkerPool.h) are their own parts.
//
// Wire behaviour, for every connection:
// - One request per connection: every answer carries "Connection: close",
//   then the connection is shut down and closed (no keep-alive).
// - Every answer carries "Server" (the server software text) and "Date".
// - The request head must arrive within headerTimeout of the connection being
//   accepted, and the body within bodyTimeout after the head; otherwise the
//   connection is closed without an answer. Sending an answer gives up when
//   the client takes less than minSendBytes of it in a sendCheckInterval.
// - Memory: request bodies being read and answers not yet sent share one
//   budget (memoryBudget); beyond it a body is not read and a large answer
//   to a read not kept, both answered 503 with Retry-After.
// - A malformed head, or a target that is not an absolute path ("/..."),
//   holds "%00", or decodes to a path that is not UTF-8, is answered 400; a
//   head beyond 64 KiB 431; a body beyond maxBodyBytes 413 (a Content-Length
//   over the limit is refused before any of the body is read). After such an
//   answer the rest of the input is read and dropped for up to 2 s (1 MiB),
//   so that the client sees the answer rather than a reset.
// - "Expect: 100-continue" is answered "100 Continue" before the body is read.
// - Connections cost no thread while they wait: a few I/O threads (ioThreads)
//   accept, read and write for every connection with asynchronous operations,
//   the time limits being timers. Only a complete request reaches a web
//   module: on a worker thread, or on the I/O thread itself for a quick read
//   (below); an answer the client is slow to take is then written by the I/O
//   threads, so a client that never reads its answer holds a buffer, not a
//   thread. At most maxConnections
//   connections are open at once; a connection beyond that is answered at
//   once with a short "503 Service Unavailable" (Connection: close) and
//   closed.
// - Web modules come from pools: a request takes an idle module or creates
//   one with the factory (created on first use, reused, never released before
//   the server object is destroyed, so they outlive Stop and Start). Requests
//   whose path begins with modulePathPrefix share maxWebModules modules; when
//   all are in use, the request is answered at once with status 500 and a
//   plain-text body saying that the maximum number of concurrent connections
//   is exceeded. Every other path (the static files) runs on a separate pool
//   of staticWebModules modules and waits its turn for one, so static files
//   are served even while every other module is busy.
// - Quick reads (options.runsOnIOThread) run on the I/O thread that read
//   them when a module of their pool is free, without a worker's wake-up;
//   an API read finding none gets the busy 500 as any other, a static one
//   waits on a worker. One whose module answers runElsewhere (it would have
//   to wait, or it passed its budget of work) runs again on a worker; those
//   that passed their budget (runsLong) run one at a time, in order of
//   arrival, each taking its module when its turn comes.
// - Writers (POST, PUT, PATCH and DELETE whose path begins with
//   modulePathPrefix) hold at most maxWriterModules of the maxWebModules at
//   once, so a rush of writers waiting for the database leaves modules for
//   the reads. A writer beyond that share waits, complete and in order of
//   arrival, holding neither a module nor a thread, and takes a module when
//   an earlier writer is done (with the busy 500 should all maxWebModules be
//   in use by then). Waiting writers' content is bounded by
//   maxWaitingWriterBytes; a writer beyond that gets the busy 500 at once.
// - An exception escaping the factory or TWebModule::HandleRequest is answered
//   with the internal-error page (500, text/html). The page shows the error
//   message and the request path HTML-escaped, so it never reflects markup.
// - The answer's form (empty-body page, 204/304, HEAD, files, the headers the
//   server owns, header value sanitising, "X-Content-Type-Options: nosniff"
//   on the server's own pages) is web/HttpAnswer.h's. A response with
//   contentFile set is sent from the file with sendfile.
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
  size_t maxConnections = 10'000;
  size_t maxWebModules = 32;
  // Paths beginning with this take one of the maxWebModules modules; every
  // other path one of the staticWebModules modules.
  std::string modulePathPrefix = "/v0";
  size_t staticWebModules = 4;
  // Of the maxWebModules, writers (POST, PUT, PATCH and DELETE under
  // modulePathPrefix) hold at most this many at once; the others wait their
  // turn in order of arrival without a module or a thread.
  size_t maxWriterModules = 24;
  // The content of writers waiting for their turn, at most; a writer beyond
  // it is answered as when every module is busy.
  size_t maxWaitingWriterBytes = 64 * 1024 * 1024;
  size_t ioThreads = 2;
  // The bytes held for request bodies being read and answers not yet sent,
  // across all connections, at most (web/MemoryBudget.h; 0: the default).
  // Bodies leave a quarter of it to answers: a body beyond that is not read
  // and answered 503 with Retry-After. An answer to a read over 64 KiB that
  // does not fit (leaving a sixteenth to small answers) is replaced by that
  // 503; smaller answers and answers to writers are always sent.
  size_t memoryBudget = 256 * 1024 * 1024;
  // An answer the client is slow to take must keep moving: in every interval
  // the client takes at least minSendBytes of it (or its rest), else the
  // connection is reset.
  std::chrono::milliseconds sendCheckInterval{10'000};
  uint64_t minSendBytes = 16 * 1024;
  // Requests for which this answers true run on the I/O thread that read
  // them, with a module of their pool when one is free at once, instead of
  // passing to a worker: quick reads that never wait for another host. They
  // run with TWebRequest::mayWait false, and one whose module answers
  // runElsewhere goes to a worker after all. Their answers, like every
  // answer sent by the I/O threads, go out a slice at a time between other
  // connections' steps. Never writers. None when empty.
  std::function<bool(const TWebRequest&)> runsOnIOThread;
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
  // Closes the listeners and every open connection at once and joins every
  // thread; a worker inside HandleRequest is waited for. Does nothing when stopped.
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

  struct TImpl;  // opaque: the implementation's state

 private:
  std::unique_ptr<TImpl> FImpl;
};

}  // namespace kavreno
