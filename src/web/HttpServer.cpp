// THttpServer: the options, Start (the I/O threads, the listeners, the
// worker lanes) and Stop (closing every connection, joining every thread),
// run on the controlling thread; the connection-log hook, called from the
// I/O threads and the workers. The rest of the server: web/HttpListener.cpp
// (listening and accepting), web/HttpConnection.h (a connection's life and
// where its request runs), web/HttpServerState.h (the state they share).

#include "web/HttpServer.h"

#include <signal.h>

#include <boost/asio/post.hpp>
#include <chrono>
#include <thread>

#include "web/HttpConnection.h"
#include "web/HttpServerState.h"

namespace kavreno {

namespace {

// Workers are reused, so their stack size costs nothing per request; it only
// bounds the memory a worker may touch. The sanitizers need far more stack.
#if defined(__SANITIZE_ADDRESS__)
constexpr size_t kWorkerStackBytes = 8 * 1024 * 1024;
#else
constexpr size_t kWorkerStackBytes = 1024 * 1024;
#endif
// Reads that passed the quick budget run on this many threads at once.
constexpr size_t kLongReadThreads = 1;
// Stop waits this long for the closed connections' last handlers.
constexpr auto kStopWait = std::chrono::seconds(5);

void BlockSigPipe() {
  // A write to a connection the client has closed must not end the process.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

}  // namespace

// ---- Start and stop ----------------------------------------------------------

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
  std::vector<std::shared_ptr<THttpConnection>> open;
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
