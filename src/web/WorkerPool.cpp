#include "web/WorkerPool.h"

#include <signal.h>

namespace kavreno {

TWorkerPool::TWorkerPool(size_t maxThreads, size_t stackBytes)
    : FMaxThreads(maxThreads == 0 ? 1 : maxThreads), FStackBytes(stackBytes) {}

TWorkerPool::~TWorkerPool() {
  Stop();
}

bool TWorkerPool::Post(TJob job) {
  TMutexLock lock(FMutex);
  if (FStopping) return false;
  if (FIdle <= FJobs.size() && FThreads.size() < FMaxThreads) StartThread();
  if (FThreads.empty()) return false;
  FJobs.push_back(std::move(job));
  FChanged.notify_one();
  return true;
}

void TWorkerPool::Stop() {
  std::vector<pthread_t> threads;
  {
    TMutexLock lock(FMutex);
    FStopping = true;
    FChanged.notify_all();
    threads.swap(FThreads);
  }
  for (pthread_t thread : threads) pthread_join(thread, nullptr);
  TMutexLock lock(FMutex);
  FIdle = 0;
}

void TWorkerPool::Restart() {
  TMutexLock lock(FMutex);
  FStopping = false;
}

size_t TWorkerPool::Threads() const {
  TMutexLock lock(FMutex);
  return FThreads.size();
}

bool TWorkerPool::StartThread() {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, FStackBytes);
  pthread_t thread;
  const int rc = pthread_create(&thread, &attr, &TWorkerPool::ThreadMain, this);
  pthread_attr_destroy(&attr);
  if (rc != 0) return false;
  FThreads.push_back(thread);
  ++FIdle;
  return true;
}

void* TWorkerPool::ThreadMain(void* arg) {
  // A write to a connection the client has closed must not end the process.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  static_cast<TWorkerPool*>(arg)->Run();
  return nullptr;
}

void TWorkerPool::Run() {
  TMutexLock lock(FMutex);
  for (;;) {
    while (!FStopping && FJobs.empty()) lock.Wait(FChanged);
    if (FJobs.empty()) return;  // stopping, and nothing left to run
    TJob job = std::move(FJobs.front());
    FJobs.pop_front();
    --FIdle;
    lock.Unlock();
    job();
    job = nullptr;
    lock.Lock();
    ++FIdle;
  }
}

}  // namespace kavreno
