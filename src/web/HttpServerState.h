#pragma once
// The HTTP server's state, shared by the server's own files in web/ and by
// nothing else (web/HttpServer.h is the interface): THttpServer::TImpl (the
// options in force, the I/O threads and their listeners, the open
// connections, the module pools, the worker lanes, the writers' share, the
// memory budget, the connection-log hook) and TModulePool.
//
// Which thread touches what: Start and Stop run on the controlling thread
// (web/HttpServer.cpp); listening and accepting on the I/O threads
// (web/HttpListener.cpp); a connection's steps on its I/O thread, its
// request on a worker (web/HttpConnection.h). A member is read-only while
// the server is active (running, the pools' pointers, io), atomic, or guarded
// by the mutex it names.

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/error.hpp>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/ThreadSafety.h"
#include "web/ConnectionLog.h"
#include "web/HttpServer.h"
#include "web/MemoryBudget.h"
#include "web/WebTypes.h"
#include "web/WorkerPool.h"

namespace kavreno {

namespace net = boost::asio;
namespace beast = boost::beast;
using tcp = net::ip::tcp;

class THttpConnection;

// Web modules of one kind: created on first use, reused, kept until the
// server object goes. A request first reserves a place (at most max in use),
// then takes a module on its worker. Safe to share between threads.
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
  // As Reserve, but waits for a place instead of failing. Only for a pool
  // whose other holders never wait themselves (the static files': the I/O
  // threads hold a place only while they run a quick read).
  void ReserveWaiting() {
    TMutexLock lock(FMutex);
    while (FInUse >= FMax) lock.Wait(FFreed);
    ++FInUse;
  }
  void Unreserve() {
    {
      TMutexLock lock(FMutex);
      --FInUse;
    }
    FFreed.notify_one();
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
    {
      TMutexLock lock(FMutex);
      FIdle.push_back(module);
      --FInUse;
    }
    FFreed.notify_one();
  }

 private:
  TMutex FMutex;
  std::condition_variable FFreed;
  std::vector<std::unique_ptr<TWebModule>> FAll GUARDED_BY(FMutex);
  std::vector<TWebModule*> FIdle GUARDED_BY(FMutex);
  size_t FInUse GUARDED_BY(FMutex) = 0;
  size_t FMax GUARDED_BY(FMutex) = 1;
};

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
  std::unordered_map<THttpConnection*, std::weak_ptr<THttpConnection>> connections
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

  // Start, Stop and the connection log: web/HttpServer.cpp.
  void Start();
  void Stop();
  void Log(std::string_view peer, uint16_t peerPort, TConnectionLogKind kind,
           std::string_view data);
  // Listening and accepting, the register of open connections:
  // web/HttpListener.cpp.
  void BindListeners(uint16_t port);
  void ShareListeners();
  void Accept(TListener& listener);
  void AcceptWaiting(TListener& listener, beast::error_code ec);
  void OnAccepted(net::io_context& ioc, int fd, const tcp::endpoint& remote);
  void Refuse(int fd, const std::string& peer, uint16_t peerPort);
  void Forget(THttpConnection* connection);
  // The writers' share (web/HttpDispatch.cpp). A writer's turn: Now (the
  // caller holds a turn until LeaveWriter), Later (start runs once an earlier
  // writer leaves, the turn passed to it), or Refused (the waiting writers'
  // content is at its bound, or the server stops).
  TWriterTurn EnterWriter(std::function<void()> start, size_t bytes);
  void LeaveWriter();
};

}  // namespace kavreno
