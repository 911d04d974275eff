#include "web/HttpServer.h"

#include <fcntl.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/Text.h"
#include "base/ThreadSafety.h"
#include "web/ConnectionLog.h"
#include "web/HttpAnswer.h"
#include "web/HttpRequest.h"
#include "web/MemoryBudget.h"
#include "web/WorkerPool.h"

namespace kavreno {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

namespace {

constexpr size_t kHeaderLimit = 64 * 1024;
// Workers are reused, so their stack size costs nothing per request; it only
// bounds the memory a worker may touch. The sanitizers need far more stack.
#if defined(__SANITIZE_ADDRESS__)
constexpr size_t kWorkerStackBytes = 8 * 1024 * 1024;
#else
constexpr size_t kWorkerStackBytes = 1024 * 1024;
#endif
// After an answer to a request whose rest was not read (413, 400, ...), the
// remaining input is read and dropped for a while before closing: closing a
// socket with unread input resets the connection, and the client could lose
// the answer.
constexpr auto kLingerTime = std::chrono::seconds(2);
constexpr size_t kLingerBytes = 1024 * 1024;
// The I/O threads send at most this much of one answer before they take the
// next ready step of another connection: a large file to a client that takes
// it quickly must not hold up everybody else.
constexpr size_t kPushSlice = 256 * 1024;
// The memory budget's shares: bodies being read leave this part of it free
// for answers, and a large answer to a read leaves this part free for small
// answers; an answer up to kSmallAnswer bytes, or to a writer (whose change
// is made), is always taken. So bodies cannot starve answers, nor big
// listings the small reads.
constexpr size_t kBodiesLeaveFree = 4;       // a quarter
constexpr size_t kBigAnswersLeaveFree = 16;  // a sixteenth
constexpr size_t kSmallAnswer = 64 * 1024;
// Reads that passed the quick budget run on this many threads at once.
constexpr size_t kLongReadThreads = 1;
// An I/O thread accepts at most this many connections at a time.
constexpr size_t kAcceptBatch = 1;
// A failed accept (out of descriptors or the like) is tried again after this.
constexpr auto kAcceptPause = std::chrono::milliseconds(100);
// Stop waits this long for the closed connections' last handlers.
constexpr auto kStopWait = std::chrono::seconds(5);

// A connection is accepted once its first bytes have arrived, so the head is
// usually read at once. A client that connects and stays silent is accepted
// after the kernel's defer period and meets the head time limit as before.
void DeferAccept(int fd) {
  const int seconds = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_DEFER_ACCEPT, &seconds, sizeof seconds);
}

bool IsParseError(const beast::error_code& ec) {
  static const auto& httpCategory = beast::error_code(http::error::bad_target).category();
  return ec.category() == httpCategory && ec != http::error::end_of_stream &&
         ec != http::error::partial_message && ec != http::error::need_more &&
         ec != http::error::need_buffer;
}

class TFileDescriptor {
 public:
  TFileDescriptor() = default;
  explicit TFileDescriptor(int fd) : FFD(fd) {}
  ~TFileDescriptor() { Reset(); }
  TFileDescriptor(const TFileDescriptor&) = delete;
  TFileDescriptor& operator=(const TFileDescriptor&) = delete;
  TFileDescriptor(TFileDescriptor&& other) noexcept : FFD(other.FFD) { other.FFD = -1; }
  TFileDescriptor& operator=(TFileDescriptor&& other) noexcept {
    if (this != &other) {
      Reset(other.FFD);
      other.FFD = -1;
    }
    return *this;
  }
  int Get() const { return FFD; }
  void Reset(int fd = -1) {
    if (FFD >= 0) ::close(FFD);
    FFD = fd;
  }

 private:
  int FFD = -1;
};

// Web modules of one kind: created on first use, reused, kept until the
// server object goes. A request first reserves a place (at most max in use),
// then takes a module on its worker.
class TModulePool {
 public:
  void SetMax(size_t max) {
    TMutexLock lock(FMutex);
    FMax = max == 0 ? 1 : max;
  }
  bool Reserve() {
    TMutexLock lock(FMutex);
    if (FInUse >= FMax) return false;
    ++FInUse;
    return true;
  }
  void Unreserve() {
    TMutexLock lock(FMutex);
    --FInUse;
  }
  // After Reserve: an idle module, or a new one. Throws what the factory
  // throws (the place stays reserved).
  TWebModule* Take(const TWebModuleFactory& factory) {
    {
      TMutexLock lock(FMutex);
      if (!FIdle.empty()) {
        TWebModule* module = FIdle.back();
        FIdle.pop_back();
        return module;
      }
    }
    std::unique_ptr<TWebModule> created = factory();
    if (!created) throw std::runtime_error("The web module factory made no module");
    TWebModule* module = created.get();
    TMutexLock lock(FMutex);
    FAll.push_back(std::move(created));
    return module;
  }
  // Returns the module and frees its place.
  void Release(TWebModule* module) {
    TMutexLock lock(FMutex);
    FIdle.push_back(module);
    --FInUse;
  }

 private:
  TMutex FMutex;
  std::vector<std::unique_ptr<TWebModule>> FAll GUARDED_BY(FMutex);
  std::vector<TWebModule*> FIdle GUARDED_BY(FMutex);
  size_t FInUse GUARDED_BY(FMutex) = 0;
  size_t FMax GUARDED_BY(FMutex) = 1;
};

std::string AddressText(const net::ip::address& address) {
  if (address.is_v6() && address.to_v6().is_v4_mapped())
    return net::ip::make_address_v4(net::ip::v4_mapped, address.to_v6()).to_string();
  return address.to_string();
}

void BlockSigPipe() {
  // A write to a connection the client has closed must not end the process.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

class TConnection;

// A connected socket's descriptor read without the event loop, for Beast's
// synchronous reads: a read with nothing to take fails with would_block.
struct TRawStream {
  int fd;
  template <class Buffers>
  size_t read_some(const Buffers& buffers, beast::error_code& ec) {
    ec = {};
    for (auto it = net::buffer_sequence_begin(buffers); it != net::buffer_sequence_end(buffers);
         ++it) {
      const net::mutable_buffer buffer = *it;
      if (buffer.size() == 0) continue;
      for (;;) {
        const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
        if (n > 0) return static_cast<size_t>(n);
        if (n == 0) {
          ec = net::error::eof;
        } else if (errno == EINTR) {
          continue;
        } else {
          ec = beast::error_code(errno, boost::system::system_category());
        }
        return 0;
      }
    }
    return 0;
  }
  template <class Buffers>
  size_t read_some(const Buffers& buffers) {
    beast::error_code ec;
    const size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }
};

}  // namespace

// ---- Server state ------------------------------------------------------------

struct THttpServer::TImpl {
  TWebModuleFactory factory;
  mutable TMutex optionsMutex;
  THttpServerOptions options GUARDED_BY(optionsMutex);  // as set; copied into running at Start
  THttpServerOptions running;                           // read-only while active
  std::atomic<bool> active{false};
  std::atomic<uint16_t> boundPort{0};

  TMutex logMutex;
  TConnectionLogHook logHook GUARDED_BY(logMutex);
  std::atomic<bool> hasLog{false};

  // Requests whose path begins with running.modulePathPrefix, and the rest.
  TModulePool apiModules;
  TModulePool staticModules;
  std::unique_ptr<TWorkerPool> apiWorkers;
  std::unique_ptr<TWorkerPool> staticWorkers;
  // Reads that passed the work an I/O thread may do run here, one at a time
  // in order of arrival, each taking its module when its turn comes: a
  // flood of big reads keeps one core, and one answer in the making.
  std::unique_ptr<TWorkerPool> longWorkers;
  // Request bodies being read and answers not yet sent, across all
  // connections (running.memoryBudget).
  TMemoryBudget memory{THttpServerOptions{}.memoryBudget};

  // A listening socket as one I/O thread sees it: every thread accepts on its
  // own descriptor of the same socket, so whichever thread is free takes the
  // next connection.
  struct TListener {
    tcp::acceptor acceptor;
    net::steady_timer pause;  // after a failed accept
    explicit TListener(net::io_context& ioc) : acceptor(ioc), pause(ioc) {}
  };
  // One I/O thread with an event loop of its own: its connections' steps all
  // run on it, one at a time, so they need no strand and no hand-over.
  struct TIOThread {
    net::io_context ioc{1};
    std::optional<net::executor_work_guard<net::io_context::executor_type>> work;
    std::vector<std::unique_ptr<TListener>> listeners;
    std::thread thread;
  };
  std::vector<std::unique_ptr<TIOThread>> io;

  // The open connections, for Stop; their count is bounded by
  // running.maxConnections.
  TMutex connectionsMutex;
  std::condition_variable connectionsGone;
  std::unordered_map<TConnection*, std::weak_ptr<TConnection>> connections
      GUARDED_BY(connectionsMutex);
  std::atomic<bool> stopping{false};

  // Writers' turns: at most running.maxWriterModules hold one; the others
  // wait here in order of arrival, each as the step that starts it on its
  // connection's I/O thread, with the size of its content.
  struct TWaitingWriter {
    std::function<void()> start;
    size_t bytes = 0;
  };
  enum class TWriterTurn { Now, Later, Refused };
  TMutex writersMutex;
  size_t writersRunning GUARDED_BY(writersMutex) = 0;
  size_t waitingWriterBytes GUARDED_BY(writersMutex) = 0;
  std::deque<TWaitingWriter> waitingWriters GUARDED_BY(writersMutex);

  TImpl(TWebModuleFactory f, THttpServerOptions o) : factory(std::move(f)), options(std::move(o)) {}

  void Start();
  void Stop();
  void BindListeners(uint16_t port);
  void ShareListeners();
  void Accept(TListener& listener);
  void AcceptWaiting(TListener& listener, beast::error_code ec);
  void OnAccepted(net::io_context& ioc, int fd, const tcp::endpoint& remote);
  void Refuse(int fd, const std::string& peer, uint16_t peerPort);
  void Forget(TConnection* connection);
  // A writer's turn: Now (the caller holds a turn until LeaveWriter), Later
  // (start runs once an earlier writer leaves, the turn passed to it), or
  // Refused (the waiting writers' content is at its bound, or the server
  // stops).
  TWriterTurn EnterWriter(std::function<void()> start, size_t bytes);
  void LeaveWriter();
  void Log(std::string_view peer, uint16_t peerPort, TConnectionLogKind kind,
           std::string_view data);
};

namespace {

// One connection, from accept to close: reads the head and the body under
// their time limits, hands the request to a worker, writes the answer, and
// drains the input after an error answer. Every step runs on the
// connection's I/O thread; a worker touches only the request and the answer.
class TConnection : public std::enable_shared_from_this<TConnection> {
 public:
  using TImpl = THttpServer::TImpl;

  // fd: the accepted, non-blocking socket, which the connection owns.
  TConnection(TImpl& server, net::io_context& ioc, int fd, tcp protocol, std::string peer,
              uint16_t peerPort)
      : FServer(server),
        FSocket(ioc),
        FFD(fd),
        FProtocol(protocol),
        FTimer(ioc),
        FPeer(std::move(peer)),
        FPeerPort(peerPort) {}
  ~TConnection() {
    if (!FAttached && FFD >= 0) ::close(FFD);
    FServer.Forget(this);
  }

  void Begin() {
    FLogging = FServer.hasLog;
    if (FLogging) Log(TConnectionLogKind::Status, "Connected.");
    beast::error_code ec;
    FParser.emplace();
    FParser->header_limit(kHeaderLimit);
    FParser->body_limit(FServer.running.maxBodyBytes);
    // A connection is accepted once its first bytes are in, so the head is
    // usually there already: it is read without waiting, and the socket
    // joins the event loop (and the time limit is armed) only when more
    // must come.
    TRawStream raw{FFD};
    http::read_header(raw, FBuffer, *FParser, ec);
    if (ec != net::error::would_block && ec != net::error::try_again) return OnHead(ec);
    if (!Attach()) return Close();
    Arm(FServer.running.headerTimeout);
    http::async_read_header(
        FSocket, FBuffer, *FParser,
        [self = shared_from_this()](beast::error_code ec, size_t) { self->OnHead(ec); });
  }

  net::any_io_executor Executor() { return FSocket.get_executor(); }

  // Hands the socket to the event loop, for the asynchronous steps; false
  // when that fails (the connection is then lost).
  bool Attach() {
    if (FAttached) return true;
    beast::error_code ec;
    FSocket.assign(FProtocol, FFD, ec);
    if (ec) return false;
    FAttached = true;
    // Reads never block the I/O thread: with nothing to take they say so.
    FSocket.non_blocking(true, ec);
    return true;
  }

  // Closes the connection at once (Stop).
  void Abort() {
    net::post(FSocket.get_executor(), [self = shared_from_this()] {
      {
        // A worker holding the socket finds its sends failing and gives up.
        std::lock_guard lock(self->FOwnerMutex);
        if (self->FWithWorker) {
          self->FAbortRequested = true;
          ::shutdown(self->FFD, SHUT_RDWR);
          return;
        }
      }
      self->Close();
    });
  }

 private:
  struct TAnswer {
    TAnswerBytes bytes;
    TFileDescriptor file;
    TMemoryGrant held;  // the bytes' share of the memory budget while sent
  };

  // Closes the socket when the time runs out before the next step disarms it.
  // A client that stopped taking its answer is reset: the answer's unsent
  // rest is dropped at once instead of waiting in the system for it.
  void Arm(std::chrono::milliseconds limit) {
    FArmed = true;
    const uint64_t generation = ++FTimerGeneration;
    FTimer.expires_after(limit);
    FTimer.async_wait([self = shared_from_this(), generation](beast::error_code ec) {
      if (ec || generation != self->FTimerGeneration) return;
      if (self->FWriting) return self->ResetAndClose();
      self->Close();
    });
  }
  // The answer's unsent rest is dropped at once instead of waiting in the
  // system for a client that does not take it.
  void ResetAndClose() {
    const linger reset{1, 0};
    ::setsockopt(FFD, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    Close();
  }
  void Disarm() {
    if (!FArmed) return;
    FArmed = false;
    ++FTimerGeneration;
    FTimer.cancel();
  }

  void OnHead(beast::error_code ec) {
    if (FClosed) return;
    // A Content-Length over the limit fails the head itself; its fields are read.
    if (FLogging && (!ec || ec == http::error::body_limit))
      Log(TConnectionLogKind::Received, RequestHeadText(FParser->get()));
    if (ec || FParser->is_done()) return OnRequest(ec);
    if (!TakeBodyBytes()) return RefuseBody();
    if (!Attach()) return Close();
    Arm(FServer.running.bodyTimeout);
    if (SameTextASCII(FParser->get()[http::field::expect], "100-continue")) {
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      net::async_write(FSocket, net::buffer(kContinue.data(), kContinue.size()),
                       [self = shared_from_this()](beast::error_code, size_t) {
                         // A failed write shows in the body's read.
                         if (!self->FClosed) self->ReadBody();
                       });
      return;
    }
    ReadBody();
  }

  // The body's share of the memory budget, taken before any of it is read:
  // its Content-Length, or the largest body when it comes in chunks.
  bool TakeBodyBytes() {
    const auto length = FParser->content_length();
    const size_t bytes = static_cast<size_t>(length ? *length : FServer.running.maxBodyBytes);
    TMemoryBudget& memory = FServer.memory;
    if (!memory.TryTake(bytes, memory.Limit() / kBodiesLeaveFree)) return false;
    FBodyHeld = TMemoryGrant(memory, bytes);
    return true;
  }

  // Over the budget: the body is not read; 503, try again shortly.
  void RefuseBody() {
    FHeadRequest = FParser->get().method() == http::verb::head;
    FInputLeft = true;
    Answer(UnavailableResponse());
  }

  static TWebResponse UnavailableResponse() {
    TWebResponse response;
    response.statusCode = 503;
    response.SetHeader("Retry-After", "1");
    return response;
  }

  void ReadBody() {
    http::async_read(FSocket, FBuffer, *FParser,
                     [self = shared_from_this()](beast::error_code ec, size_t) {
                       if (!self->FClosed) self->OnRequest(ec);
                     });
  }

  void OnRequest(beast::error_code ec) {
    Disarm();
    FHeadRequest = FParser->get().method() == http::verb::head;
    TWebResponse response;
    if (ec == http::error::body_limit) {
      response.statusCode = 413;
      FInputLeft = true;
    } else if (ec == http::error::header_limit) {
      response.statusCode = 431;
      FInputLeft = true;
    } else if (IsParseError(ec)) {
      response.statusCode = 400;
      FInputLeft = true;
    } else if (ec) {
      return Close();  // timed out, closed or reset by the client: nobody to answer
    } else {
      return Dispatch();
    }
    Answer(std::move(response));
  }

  // Builds the request and hands it to a worker with a web module.
  void Dispatch() {
    std::shared_ptr<TWebRequest> request = std::make_shared<TWebRequest>();
    TWebResponse response;
    try {
      auto& message = FParser->get();
      if (!BuildRequest(message, std::move(message.body()),
                        TRequestSource{FPeer, FServer.boundPort.load()}, *request)) {
        response.statusCode = 400;
        return Answer(std::move(response));
      }
    } catch (const std::exception& e) {
      SetInternalError(response, e.what(), request->path);
      return Answer(std::move(response));
    }
    FParser.reset();
    FBuffer = beast::flat_buffer();
    FPath = request->path;
    FReadRequest = !IsWriter(request->methodType);

    const bool api = request->path.starts_with(FServer.running.modulePathPrefix);
    const auto& runsHere = FServer.running.runsOnIOThread;
    if (runsHere && !IsWriter(request->methodType) && runsHere(*request)) {
      TModulePool& pool = api ? FServer.apiModules : FServer.staticModules;
      if (pool.Reserve()) return RunHere(std::move(request), pool, api);
      if (api) return Answer(ModulesBusyResponse());
    }
    if (!api) return PostWork(std::move(request), TLane::Static);
    if (IsWriter(request->methodType)) {
      // Beyond the writers' share the request waits, complete, for its turn.
      const size_t bytes = request->content.size() + request->path.size();
      switch (FServer.EnterWriter(
          [self = shared_from_this(), request] {
            net::post(self->Executor(), [self, request] { self->StartWriter(request); });
          },
          bytes)) {
        case TImpl::TWriterTurn::Now:
          return StartWriter(std::move(request));
        case TImpl::TWriterTurn::Later:
          return;
        case TImpl::TWriterTurn::Refused:
          return Answer(ModulesBusyResponse());
      }
    }
    // A module request finds its place at once or none.
    if (!FServer.apiModules.Reserve()) return Answer(ModulesBusyResponse());
    PostWork(std::move(request), TLane::Api);
  }

  static bool IsWriter(TMethodType method) {
    return method == TMethodType::Post || method == TMethodType::Put ||
           method == TMethodType::Patch || method == TMethodType::Delete;
  }

  // Runs the request on a module of the pool, whose place the caller has
  // reserved, and frees the place; what escapes the module (or the factory)
  // becomes the internal-error page.
  TWebResponse RunModule(const TWebRequest& request, TModulePool& pool) {
    TWebResponse response;
    TWebModule* module = nullptr;
    try {
      module = pool.Take(FServer.factory);
      module->HandleRequest(request, response);
    } catch (const std::exception& e) {
      response = TWebResponse{};
      SetInternalError(response, e.what(), request.path);
    } catch (...) {
      response = TWebResponse{};
      SetInternalError(response, "Unknown error", request.path);
    }
    if (module)
      pool.Release(module);
    else
      pool.Unreserve();
    return response;
  }

  // On the I/O thread: runs a quick read on a module whose place is reserved,
  // then sends its answer from here; a read that would have to wait for the
  // database goes to a worker instead.
  void RunHere(std::shared_ptr<TWebRequest> request, TModulePool& pool, bool api) {
    request->mayWait = false;
    TWebResponse response = RunModule(*request, pool);
    if (response.runElsewhere) {
      request->mayWait = true;
      if (!api) return PostWork(std::move(request), TLane::Static);
      if (response.runsLong) return PostWork(std::move(request), TLane::Long);
      if (!pool.Reserve()) return Answer(ModulesBusyResponse());
      return PostWork(std::move(request), TLane::Api);
    }
    std::optional<TAnswer> answer;
    try {
      answer.emplace(MakeAnswer(std::move(response)));
    } catch (...) {
      return Close();
    }
    // A large file goes out from a worker: filling the socket's buffer with
    // it (megabytes) would hold up this thread's other connections.
    if (answer->bytes.sendsFile && answer->bytes.fileSize > kPushSlice)
      return DeliverFromWorker(std::move(*answer));
    Send(std::move(*answer));
  }

  void DeliverFromWorker(TAnswer answer) {
    {
      std::lock_guard lock(FOwnerMutex);
      FWithWorker = true;
    }
    auto held = std::make_shared<TAnswer>(std::move(answer));
    if (!FServer.staticWorkers->Post(
            [self = shared_from_this(), held] { self->Deliver(std::move(*held)); })) {
      {
        std::lock_guard lock(FOwnerMutex);
        FWithWorker = false;
      }
      Close();  // the server stops
    }
  }

  // On the I/O thread, once the writer has its turn: takes a module's place or
  // answers that all are busy, giving the turn on.
  void StartWriter(std::shared_ptr<TWebRequest> request) {
    if (FClosed) return FServer.LeaveWriter();  // closed while waiting: the server stops
    if (!FServer.apiModules.Reserve()) {
      FServer.LeaveWriter();
      return Answer(ModulesBusyResponse());
    }
    PostWork(std::move(request), TLane::Writer);
  }

  // Where a request runs off the I/O thread: an API request (a writer
  // holding its turn among them) with its module's place reserved; a static
  // request, or a long read, takes a place of its pool on its worker.
  enum class TLane { Api, Writer, Static, Long };

  // Hands the request to a worker of its lane.
  void PostWork(std::shared_ptr<TWebRequest> request, TLane lane) {
    const bool reserved = lane == TLane::Api || lane == TLane::Writer;
    const bool writer = lane == TLane::Writer;
    TModulePool& pool = lane == TLane::Static ? FServer.staticModules : FServer.apiModules;
    TWorkerPool& workers = lane == TLane::Static ? *FServer.staticWorkers
                           : lane == TLane::Long ? *FServer.longWorkers
                                                 : *FServer.apiWorkers;
    {
      std::lock_guard lock(FOwnerMutex);
      FWithWorker = true;
    }
    const bool posted =
        workers.Post([self = shared_from_this(), request, &pool, reserved, writer]() mutable {
          self->Work(*request, pool, reserved, writer);
        });
    if (!posted) {
      if (reserved) pool.Unreserve();
      if (writer) FServer.LeaveWriter();
      {
        std::lock_guard lock(FOwnerMutex);
        FWithWorker = false;
      }
      Close();  // the server stops
    }
  }

  // On a worker: runs the request on a module and makes the answer's bytes.
  void Work(const TWebRequest& request, TModulePool& pool, bool reserved, bool writer) {
    // A job still waiting for its turn when the server stops runs nothing
    // (the long reads' lane may hold several): its connection is closed.
    if (FServer.stopping) {
      if (reserved) pool.Unreserve();
      if (writer) FServer.LeaveWriter();
      return Deliver(std::nullopt);
    }
    TWebResponse response =
        reserved || pool.Reserve() ? RunModule(request, pool) : ModulesBusyResponse();
    if (writer) FServer.LeaveWriter();
    std::optional<TAnswer> answer;
    try {
      answer.emplace(MakeAnswer(std::move(response)));
    } catch (...) {
      // Out of memory or the like: this connection is lost.
    }
    Deliver(std::move(answer));
  }

  // On a worker that owns the socket: sends the answer (none: the connection
  // is lost), then closes or gives the rest back to the I/O thread.
  void Deliver(std::optional<TAnswer> answer) {
    std::unique_lock lock(FOwnerMutex);
    try {
      if (!FAbortRequested && answer) {
        // Most answers fit into the socket's buffer at once: the worker sends
        // them and closes, and only an answer the client is slow to take goes
        // back to the I/O threads.
        StartSending(std::move(*answer));
        const TPush pushed = Push();
        if (pushed == TPush::Done && !FInputLeft) {
          LogSent();
          CloseSocket();
          FWithWorker = false;
          return;
        }
        FWithWorker = false;
        lock.unlock();
        net::post(FSocket.get_executor(),
                  [self = shared_from_this(), pushed] { self->Continue(pushed); });
        return;
      }
    } catch (...) {
      // Out of memory or the like: this connection is lost.
    }
    FWithWorker = false;
    lock.unlock();
    net::post(FSocket.get_executor(), [self = shared_from_this()] { self->Close(); });
  }

  // Opens the response's file (which may wait for the disk) and writes the
  // answer's bytes.
  TAnswer MakeAnswer(TWebResponse response) {
    TAnswer answer;
    std::optional<uint64_t> fileSize;
    if (AnswerNamesFile(response)) {
      answer.file.Reset(::open(response.contentFile->c_str(), O_RDONLY | O_CLOEXEC));
      struct stat st {};
      if (answer.file.Get() >= 0 && ::fstat(answer.file.Get(), &st) == 0 && S_ISREG(st.st_mode))
        fileSize = static_cast<uint64_t>(st.st_size);
      else
        answer.file.Reset();
    }
    const auto& running = FServer.running;
    answer.bytes = WriteAnswer(std::move(response), FHeadRequest, FPath, fileSize,
                               running.serverSoftware, CurrentHttpDate());
    if (!answer.bytes.sendsFile) answer.file.Reset();
    return answer;
  }

  // An answer made on the I/O thread (errors and refusals before any module).
  void Answer(TWebResponse response) {
    try {
      Send(MakeAnswer(std::move(response)));
    } catch (...) {
      Close();
    }
  }

  // Takes the answer's bytes from the memory budget. A large answer to a
  // read that does not fit is dropped for a 503 (try again shortly).
  void HoldAnswer(TAnswer& answer) {
    TMemoryBudget& memory = FServer.memory;
    const size_t bytes = answer.bytes.head.size() + answer.bytes.body.size();
    if (bytes > kSmallAnswer && FReadRequest &&
        !memory.TryTake(bytes, memory.Limit() / kBigAnswersLeaveFree)) {
      answer = MakeAnswer(UnavailableResponse());
      return HoldAnswer(answer);
    }
    if (bytes > kSmallAnswer && FReadRequest) {
      answer.held = TMemoryGrant(memory, bytes);
      return;
    }
    memory.Take(bytes);
    answer.held = TMemoryGrant(memory, bytes);
  }

  void StartSending(TAnswer answer) {
    FBodyHeld.Reset();  // the request is done with
    HoldAnswer(answer);
    FAnswer = std::move(answer);
    FPushed = 0;
    FTakenAtCheck = 0;
    FAnswerBytes = FAnswer.bytes.head.size() + FAnswer.bytes.body.size() +
                   (FAnswer.bytes.sendsFile ? FAnswer.bytes.fileSize : 0);
    FHeadLeft = FAnswer.bytes.head;
    FBodyLeft = FAnswer.bytes.body;
    FFileOffset = 0;
    FWriting = true;
  }

  void Send(TAnswer answer) {
    if (FClosed) return;
    StartSending(std::move(answer));
    Continue(Push(kPushSlice));
  }

  enum class TPush { Done, Blocked, Failed, Sliced };

  // Sends what is left of the answer without waiting: the head and the body,
  // then the file; at most about slice bytes (Sliced when more is left).
  TPush Push(size_t slice = SIZE_MAX) {
    const int fd = FFD;
    size_t pushed = 0;
    const bool more = FAnswer.bytes.sendsFile;
    while (!FHeadLeft.empty() || !FBodyLeft.empty()) {
      iovec iov[2];
      int count = 0;
      if (!FHeadLeft.empty())
        iov[count++] = {const_cast<char*>(FHeadLeft.data()), FHeadLeft.size()};
      if (!FBodyLeft.empty())
        iov[count++] = {const_cast<char*>(FBodyLeft.data()), FBodyLeft.size()};
      msghdr msg{};
      msg.msg_iov = iov;
      msg.msg_iovlen = static_cast<size_t>(count);
      const ssize_t n = ::sendmsg(fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT | (more ? MSG_MORE : 0));
      if (n < 0) {
        if (errno == EINTR) continue;
        return errno == EAGAIN || errno == EWOULDBLOCK ? TPush::Blocked : TPush::Failed;
      }
      FPushed += static_cast<uint64_t>(n);
      const size_t fromHead = std::min(static_cast<size_t>(n), FHeadLeft.size());
      FHeadLeft.remove_prefix(fromHead);
      FBodyLeft.remove_prefix(static_cast<size_t>(n) - fromHead);
      pushed += static_cast<size_t>(n);
      if (pushed >= slice && (!FHeadLeft.empty() || !FBodyLeft.empty() || more))
        return TPush::Sliced;
    }
    const uint64_t size = more ? FAnswer.bytes.fileSize : 0;
    while (static_cast<uint64_t>(FFileOffset) < size) {
      if (pushed >= slice) return TPush::Sliced;
      const size_t chunk = static_cast<size_t>(std::min<uint64_t>(
          size - static_cast<uint64_t>(FFileOffset), std::min<size_t>(slice, 1024 * 1024)));
      const ssize_t n = ::sendfile(fd, FAnswer.file.Get(), &FFileOffset, chunk);
      if (n > 0) {
        pushed += static_cast<size_t>(n);
        FPushed += static_cast<uint64_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return TPush::Blocked;
      return TPush::Failed;  // an error, or the file became shorter than announced
    }
    return TPush::Done;
  }

  // Goes on sending after a push; each wait for the client to take data gives
  // up after the body time limit.
  void Continue(TPush pushed) {
    if (FClosed) return;
    if (pushed == TPush::Done) return Sent(true);
    if (pushed == TPush::Failed) return Sent(false);
    if (pushed == TPush::Sliced) {
      // The other connections' ready steps come first; the time limit keeps
      // running from the last wait.
      net::post(FSocket.get_executor(), [self = shared_from_this()] {
        if (!self->FClosed) self->Continue(self->Push(kPushSlice));
      });
      return;
    }
    // An answer sent at one go and closed leaves nothing to Nagle's rule; one
    // that waits for the client is sent without delaying its last piece.
    if (!FNoDelay) {
      FNoDelay = true;
      const int on = 1;
      ::setsockopt(FFD, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    }
    if (!Attach()) return Sent(false);
    if (!FArmed) WatchTaking();
    FSocket.async_wait(tcp::socket::wait_write, [self = shared_from_this()](beast::error_code ec) {
      if (self->FClosed) return;
      if (ec) return self->Sent(false);
      self->Continue(self->Push(kPushSlice));
    });
  }

  // While an answer waits for its client: every sendCheckInterval the client
  // must have taken minSendBytes of it, or the rest, else it is reset. What
  // it took is what left the socket's queue, so an answer taken slowly but
  // steadily is not cut off while the system's buffer is full, and a client
  // that takes a byte now and then cannot hold its answer for long.
  void WatchTaking() {
    FArmed = true;
    const uint64_t generation = ++FTimerGeneration;
    FTimer.expires_after(FServer.running.sendCheckInterval);
    FTimer.async_wait([self = shared_from_this(), generation](beast::error_code ec) {
      if (ec || generation != self->FTimerGeneration || self->FClosed) return;
      const uint64_t taken = self->Taken();
      const uint64_t wanted = std::min<uint64_t>(self->FServer.running.minSendBytes,
                                                 self->FAnswerBytes - self->FTakenAtCheck);
      if (taken - self->FTakenAtCheck < wanted) return self->ResetAndClose();
      self->FTakenAtCheck = taken;
      self->WatchTaking();
    });
  }

  // The bytes of the answer the client has taken (its socket's queue no
  // longer holds them).
  uint64_t Taken() const {
    int queued = 0;
    if (::ioctl(FFD, SIOCOUTQ, &queued) != 0 || queued < 0) queued = 0;
    return FPushed - std::min<uint64_t>(FPushed, static_cast<uint64_t>(queued));
  }

  void LogSent() {
    if (!FLogging) return;
    Log(TConnectionLogKind::Sent, FAnswer.bytes.head);
    if (const auto logged = ConnectionLogBodyData(FAnswer.bytes.body))
      Log(TConnectionLogKind::Sent, *logged);
  }

  void Sent(bool complete) {
    Disarm();
    FWriting = false;
    LogSent();
    FAnswer = TAnswer{};
    FHeadLeft = FBodyLeft = {};
    // Without input left, the close sends the end of the answer.
    if (!complete || !FInputLeft) return Close();
    ::shutdown(FFD, SHUT_WR);
    if (!Attach()) return Close();
    Arm(std::chrono::duration_cast<std::chrono::milliseconds>(kLingerTime));
    Drain();
  }

  // Reads and drops what the client still sends, until it closes, for at most
  // kLingerTime and kLingerBytes.
  void Drain() {
    if (FDrained >= kLingerBytes) return Close();
    FSocket.async_read_some(FBuffer.prepare(16 * 1024),
                            [self = shared_from_this()](beast::error_code ec, size_t n) {
                              if (self->FClosed) return;
                              if (ec) return self->Close();
                              self->FDrained += n;
                              self->Drain();
                            });
  }

  void Close() {
    if (FClosed) return;
    Disarm();
    CloseSocket();
  }

  // Closes the socket; with no operation pending on it, also from a worker.
  void CloseSocket() {
    FClosed = true;
    if (FAttached) {
      beast::error_code ec;
      FSocket.close(ec);
    } else if (FFD >= 0) {
      ::close(FFD);
    }
    FFD = -1;
    FAnswer = TAnswer{};
    FBodyHeld.Reset();
    FHeadLeft = FBodyLeft = {};
    if (FLogging) Log(TConnectionLogKind::Status, "Disconnected.");
  }

  void Log(TConnectionLogKind kind, std::string_view data) {
    FServer.Log(FPeer, FPeerPort, kind, data);
  }

  TImpl& FServer;
  tcp::socket FSocket;  // holds FFD once attached to the event loop
  int FFD;
  const tcp FProtocol;
  bool FAttached = false;
  net::steady_timer FTimer;
  uint64_t FTimerGeneration = 0;
  bool FArmed = false;
  bool FNoDelay = false;  // TCP_NODELAY set
  const std::string FPeer;
  const uint16_t FPeerPort;
  bool FLogging = false;
  bool FClosed = false;
  bool FInputLeft = false;  // the client may still be sending this request
  bool FHeadRequest = false;
  bool FReadRequest = false;  // GET, HEAD and the like: its answer may be refused
  TMemoryGrant FBodyHeld;     // the request body's share of the memory budget
  uint64_t FPushed = 0;       // bytes of the answer handed to the socket
  uint64_t FAnswerBytes = 0;  // all bytes of the answer
  uint64_t FTakenAtCheck = 0;
  bool FWriting = false;  // an answer is being sent
  // While a worker runs the request it owns the socket: no operation is
  // pending on it, and Stop only shuts it down.
  std::mutex FOwnerMutex;
  bool FWithWorker = false;
  bool FAbortRequested = false;
  beast::flat_buffer FBuffer;
  std::optional<http::request_parser<http::string_body>> FParser;
  std::string FPath;
  TAnswer FAnswer;
  std::string_view FHeadLeft, FBodyLeft;
  off_t FFileOffset = 0;
  size_t FDrained = 0;
};

}  // namespace

// ---- Start and stop ----------------------------------------------------------

void THttpServer::TImpl::BindListeners(uint16_t port) {
  // With port 0, the IPv6 listener needs the port IPv4 got; should another
  // program hold that port on IPv6, a fresh one is tried.
  const int attempts = port == 0 ? 8 : 1;
  for (int attempt = 1;; ++attempt) {
    TIOThread& first = *io.front();
    first.listeners.clear();
    beast::error_code ec;
    auto v4 = std::make_unique<TListener>(first.ioc);
    v4->acceptor.open(tcp::v4(), ec);
    if (!ec) v4->acceptor.set_option(net::socket_base::reuse_address(true), ec);
    if (!ec) v4->acceptor.bind(tcp::endpoint(tcp::v4(), port), ec);
    if (!ec) v4->acceptor.listen(net::socket_base::max_listen_connections, ec);
    if (!ec) DeferAccept(v4->acceptor.native_handle());
    if (ec)
      throw std::runtime_error("Cannot listen on port " + std::to_string(port) + ": " +
                               ec.message());
    const uint16_t bound = v4->acceptor.local_endpoint().port();
    first.listeners.push_back(std::move(v4));

    auto v6 = std::make_unique<TListener>(first.ioc);
    v6->acceptor.open(tcp::v6(), ec);
    if (ec) return ShareListeners();  // no IPv6 on this system
    v6->acceptor.set_option(net::ip::v6_only(true), ec);
    if (!ec) v6->acceptor.set_option(net::socket_base::reuse_address(true), ec);
    if (!ec) v6->acceptor.bind(tcp::endpoint(tcp::v6(), bound), ec);
    if (ec == net::error::address_in_use) {
      if (attempt < attempts) continue;
      first.listeners.clear();
      throw std::runtime_error("Cannot listen on port " + std::to_string(bound) +
                               " (IPv6): " + ec.message());
    }
    if (ec) return ShareListeners();  // IPv6 present but not usable here: IPv4 alone
    v6->acceptor.listen(net::socket_base::max_listen_connections, ec);
    if (!ec) DeferAccept(v6->acceptor.native_handle());
    if (ec) {
      first.listeners.clear();
      throw std::runtime_error("Cannot listen on port " + std::to_string(bound) +
                               " (IPv6): " + ec.message());
    }
    first.listeners.push_back(std::move(v6));
    return ShareListeners();
  }
}

// Gives every other I/O thread its own descriptor of each listening socket.
void THttpServer::TImpl::ShareListeners() {
  const TIOThread& first = *io.front();
  // Accepts never wait: with no connection waiting they say so.
  for (const auto& listener : first.listeners) {
    beast::error_code ec;
    listener->acceptor.non_blocking(true, ec);
    if (ec) throw std::runtime_error("Cannot set up the listening socket: " + ec.message());
  }
  for (size_t i = 1; i < io.size(); ++i) {
    io[i]->listeners.clear();
    for (const auto& listener : first.listeners) {
      const int fd = ::fcntl(listener->acceptor.native_handle(), F_DUPFD_CLOEXEC, 0);
      if (fd < 0)
        throw std::runtime_error(std::string("Cannot share the listening socket: ") +
                                 std::strerror(errno));
      auto shared = std::make_unique<TListener>(io[i]->ioc);
      beast::error_code ec;
      shared->acceptor.assign(listener->acceptor.local_endpoint().protocol(), fd, ec);
      if (ec) {
        ::close(fd);
        throw std::runtime_error("Cannot share the listening socket: " + ec.message());
      }
      io[i]->listeners.push_back(std::move(shared));
    }
  }
}

void THttpServer::TImpl::Start() {
  if (active) return;
  {
    TMutexLock lock(optionsMutex);
    running = options;
  }
  if (running.maxWebModules == 0) running.maxWebModules = 1;
  if (running.staticWebModules == 0) running.staticWebModules = 1;
  if (running.maxConnections == 0) running.maxConnections = 1;
  if (running.ioThreads == 0) running.ioThreads = 1;
  if (running.maxWriterModules == 0 || running.maxWriterModules > running.maxWebModules)
    running.maxWriterModules = running.maxWebModules;
  {
    TMutexLock lock(writersMutex);
    writersRunning = 0;
    waitingWriterBytes = 0;
  }
  if (running.memoryBudget == 0) running.memoryBudget = THttpServerOptions{}.memoryBudget;
  memory.SetLimit(running.memoryBudget);
  apiModules.SetMax(running.maxWebModules);
  staticModules.SetMax(running.staticWebModules);
  io.clear();
  for (size_t i = 0; i < running.ioThreads; ++i) io.push_back(std::make_unique<TIOThread>());
  try {
    BindListeners(running.port);
  } catch (...) {
    io.clear();
    throw;
  }
  boundPort = io.front()->listeners.front()->acceptor.local_endpoint().port();
  stopping = false;
  apiWorkers = std::make_unique<TWorkerPool>(running.maxWebModules, kWorkerStackBytes);
  staticWorkers = std::make_unique<TWorkerPool>(running.staticWebModules, kWorkerStackBytes);
  longWorkers = std::make_unique<TWorkerPool>(kLongReadThreads, kWorkerStackBytes);
  for (auto& thread : io) {
    thread->work.emplace(thread->ioc.get_executor());
    for (auto& listener : thread->listeners) Accept(*listener);
  }
  for (auto& thread : io)
    thread->thread = std::thread([this, &ioc = thread->ioc] {
      BlockSigPipe();
      for (;;) {
        try {
          ioc.run();
          return;
        } catch (...) {
          // Out of memory in a handler or the like: that connection is lost,
          // the thread goes on.
        }
      }
    });
  active = true;
}

void THttpServer::TImpl::Stop() {
  if (!active) return;
  stopping = true;
  // The listeners and every open connection close on their own I/O threads.
  for (auto& thread : io)
    net::post(thread->ioc, [&listeners = thread->listeners] {
      for (auto& listener : listeners) {
        beast::error_code ec;
        listener->acceptor.close(ec);
        listener->pause.cancel();
      }
    });
  std::vector<std::shared_ptr<TConnection>> open;
  {
    TMutexLock lock(connectionsMutex);
    open.reserve(connections.size());
    for (auto& [key, weak] : connections)
      if (auto connection = weak.lock()) open.push_back(std::move(connection));
  }
  for (auto& connection : open) connection->Abort();
  open.clear();
  // Writers waiting for their turn are dropped with their connections.
  std::deque<TWaitingWriter> waiting;
  {
    TMutexLock lock(writersMutex);
    waiting.swap(waitingWriters);
    waitingWriterBytes = 0;
  }
  waiting.clear();
  // A worker inside a module is waited for; its answer finds the connection closed.
  apiWorkers->Stop();
  staticWorkers->Stop();
  longWorkers->Stop();
  {
    TMutexLock lock(connectionsMutex);
    const auto deadline = std::chrono::steady_clock::now() + kStopWait;
    while (!connections.empty() && lock.WaitUntil(connectionsGone, deadline)) {
    }
  }
  for (auto& thread : io) {
    thread->work.reset();
    thread->ioc.stop();
  }
  for (auto& thread : io) thread->thread.join();
  io.clear();  // destroys what handlers were left, and their connections
  apiWorkers.reset();
  staticWorkers.reset();
  longWorkers.reset();
  boundPort = 0;
  active = false;
}

// ---- Accepting -----------------------------------------------------------------

void THttpServer::TImpl::Accept(TListener& listener) {
  listener.acceptor.async_wait(tcp::acceptor::wait_read, [this, &listener](beast::error_code ec) {
    if (stopping || ec == net::error::operation_aborted) return;
    AcceptWaiting(listener, ec);
  });
}

// Takes a few of the connections waiting, then lets this thread's other steps
// run before it takes more; every I/O thread is woken by each new
// connection, so the connections spread over the threads. The event loop
// tells of connections only as they arrive: the thread goes on taking them
// until none is left.
void THttpServer::TImpl::AcceptWaiting(TListener& listener, beast::error_code ec) {
  {
    const int listenFD = listener.acceptor.native_handle();
    size_t taken = 0;
    while (!ec) {
      if (taken == kAcceptBatch) {
        net::post(listener.acceptor.get_executor(), [this, &listener] {
          if (!stopping) AcceptWaiting(listener, {});
        });
        return;
      }
      sockaddr_storage address{};
      socklen_t length = sizeof address;
      const int fd = ::accept4(listenFD, reinterpret_cast<sockaddr*>(&address), &length,
                               SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) break;
        ec = beast::error_code(errno, boost::system::system_category());
        break;
      }
      tcp::endpoint remote;
      if (length <= remote.capacity()) {
        std::memcpy(remote.data(), &address, length);
        remote.resize(length);
      }
      ++taken;
      try {
        OnAccepted(static_cast<net::io_context&>(listener.acceptor.get_executor().context()), fd,
                   remote);
      } catch (...) {
        // Out of memory or the like: this connection is lost.
      }
    }
    if (ec) {
      // Out of descriptors or the like: pause, then accept again.
      listener.pause.expires_after(kAcceptPause);
      listener.pause.async_wait([this, &listener](beast::error_code waitError) {
        if (!waitError && !stopping) Accept(listener);
      });
      return;
    }
    Accept(listener);
  }
}

// On the I/O thread that accepted the connection, which serves it from here on.
void THttpServer::TImpl::OnAccepted(net::io_context& ioc, int fd, const tcp::endpoint& remote) {
  const std::string peer = AddressText(remote.address());
  const uint16_t peerPort = remote.port();
  std::shared_ptr<TConnection> connection;
  {
    TMutexLock lock(connectionsMutex);
    if (connections.size() < running.maxConnections) {
      try {
        connection =
            std::make_shared<TConnection>(*this, ioc, fd, remote.protocol(), peer, peerPort);
      } catch (...) {
        ::close(fd);
        throw;
      }
      connections.emplace(connection.get(), connection);
    }
  }
  if (!connection) return Refuse(fd, peer, peerPort);
  net::post(ioc, [connection] { connection->Begin(); });
}

// Answers a connection beyond the cap without waiting: a short 503 that fits
// into any socket buffer, then close.
void THttpServer::TImpl::Refuse(int fd, const std::string& peer, uint16_t peerPort) {
  const std::string answer = RefusalAnswer(running.serverSoftware, CurrentHttpDate());
  (void)::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  ::shutdown(fd, SHUT_WR);
  char buf[4096];
  while (::recv(fd, buf, sizeof buf, MSG_DONTWAIT) > 0) {
  }
  ::close(fd);
  if (hasLog)
    Log(peer, peerPort, TConnectionLogKind::Sent, answer.substr(0, answer.find("\r\n\r\n") + 4));
}

void THttpServer::TImpl::Forget(TConnection* connection) {
  TMutexLock lock(connectionsMutex);
  connections.erase(connection);
  if (connections.empty()) connectionsGone.notify_all();
}

THttpServer::TImpl::TWriterTurn THttpServer::TImpl::EnterWriter(std::function<void()> start,
                                                                size_t bytes) {
  TMutexLock lock(writersMutex);
  if (stopping) return TWriterTurn::Refused;
  if (writersRunning < running.maxWriterModules) {
    ++writersRunning;
    return TWriterTurn::Now;
  }
  if (waitingWriterBytes + bytes > running.maxWaitingWriterBytes) return TWriterTurn::Refused;
  waitingWriters.push_back(TWaitingWriter{std::move(start), bytes});
  waitingWriterBytes += bytes;
  return TWriterTurn::Later;
}

void THttpServer::TImpl::LeaveWriter() {
  TWaitingWriter next;
  {
    TMutexLock lock(writersMutex);
    if (waitingWriters.empty()) {
      if (writersRunning > 0) --writersRunning;
      return;
    }
    // The turn passes straight to the longest waiter.
    next = std::move(waitingWriters.front());
    waitingWriters.pop_front();
    waitingWriterBytes -= next.bytes;
  }
  next.start();
}

void THttpServer::TImpl::Log(std::string_view peer, uint16_t peerPort, TConnectionLogKind kind,
                             std::string_view data) {
  // The stamp text is made once a second per thread: the zone lookup takes
  // the C library's lock, shared by every thread.
  thread_local TConnectionLogStamp stamp;
  const std::string text = ConnectionLogText(peer, peerPort, kind, stamp.Now(), data);
  TMutexLock lock(logMutex);
  if (!logHook) return;
  try {
    logHook(text);
  } catch (...) {
    // The log must never take a connection down.
  }
}

// ---- THttpServer -----------------------------------------------------------------

THttpServer::THttpServer(TWebModuleFactory factory, THttpServerOptions options)
    : FImpl(std::make_unique<TImpl>(std::move(factory), std::move(options))) {}

THttpServer::~THttpServer() {
  Stop();
}

void THttpServer::Start() {
  FImpl->Start();
}
void THttpServer::Stop() {
  FImpl->Stop();
}
bool THttpServer::Active() const {
  return FImpl->active;
}
uint16_t THttpServer::Port() const {
  return FImpl->boundPort;
}

void THttpServer::SetPort(uint16_t port) {
  TMutexLock lock(FImpl->optionsMutex);
  FImpl->options.port = port;
}

void THttpServer::SetServerSoftware(std::string text) {
  TMutexLock lock(FImpl->optionsMutex);
  FImpl->options.serverSoftware = std::move(text);
}

std::string THttpServer::ServerSoftware() const {
  TMutexLock lock(FImpl->optionsMutex);
  return FImpl->options.serverSoftware;
}

void THttpServer::SetConnectionLog(TConnectionLogHook hook) {
  TMutexLock lock(FImpl->logMutex);
  FImpl->hasLog = static_cast<bool>(hook);
  FImpl->logHook = std::move(hook);
}

}  // namespace kavreno
