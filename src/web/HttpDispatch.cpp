// Where a request runs, decided on its connection's I/O thread once the
// request is complete: a quick read on the I/O thread itself with a module of
// its pool; else a worker of its lane: API requests (a place reserved at
// once, or the busy 500), writers (within their share of the modules, the
// others waiting in order of arrival), static files (waiting for a module of
// their own pool) and reads that passed their budget (the long-read lane,
// one at a time). The module runs on the I/O thread or the worker; the
// answer is then sent (web/HttpSending.cpp).

#include <boost/asio/post.hpp>
#include <exception>

#include "web/HttpConnection.h"
#include "web/HttpRequest.h"

namespace kavreno {

// Builds the request and hands it to a worker with a web module.
void THttpConnection::Dispatch() {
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

bool THttpConnection::IsWriter(TMethodType method) {
  return method == TMethodType::Post || method == TMethodType::Put ||
         method == TMethodType::Patch || method == TMethodType::Delete;
}

// Runs the request on a module of the pool, whose place the caller has
// reserved, and frees the place; what escapes the module (or the factory)
// becomes the internal-error page.
TWebResponse THttpConnection::RunModule(const TWebRequest& request, TModulePool& pool) {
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
void THttpConnection::RunHere(std::shared_ptr<TWebRequest> request, TModulePool& pool, bool api) {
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

void THttpConnection::DeliverFromWorker(TAnswer answer) {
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
void THttpConnection::StartWriter(std::shared_ptr<TWebRequest> request) {
  if (FClosed) return FServer.LeaveWriter();  // closed while waiting: the server stops
  if (!FServer.apiModules.Reserve()) {
    FServer.LeaveWriter();
    return Answer(ModulesBusyResponse());
  }
  PostWork(std::move(request), TLane::Writer);
}

// Hands the request to a worker of its lane.
void THttpConnection::PostWork(std::shared_ptr<TWebRequest> request, TLane lane) {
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
void THttpConnection::Work(const TWebRequest& request, TModulePool& pool, bool reserved,
                           bool writer) {
  // A job still waiting for its turn when the server stops runs nothing
  // (the long reads' lane may hold several): its connection is closed.
  if (FServer.stopping) {
    if (reserved) pool.Unreserve();
    if (writer) FServer.LeaveWriter();
    return Deliver(std::nullopt);
  }
  // A static file waits for a place of its pool (the I/O threads may hold
  // them for quick reads of other files meanwhile); an API read without a
  // reserved place finds one now or gets the busy answer.
  bool placed = reserved;
  if (!placed && &pool == &FServer.staticModules) {
    pool.ReserveWaiting();
    placed = true;
  } else if (!placed) {
    placed = pool.Reserve();
  }
  TWebResponse response = placed ? RunModule(request, pool) : ModulesBusyResponse();
  if (writer) FServer.LeaveWriter();
  std::optional<TAnswer> answer;
  try {
    answer.emplace(MakeAnswer(std::move(response)));
  } catch (...) {
    // Out of memory or the like: this connection is lost.
  }
  Deliver(std::move(answer));
}

// ---- The writers' share ----------------------------------------------------------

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

}  // namespace kavreno
