#pragma once
// TWorkerPool: threads that run the web modules' work, apart from the
// connections' I/O threads. Threads start on demand up to a bound, are reused,
// wait idle until Stop, and take posted jobs in order of arrival. A job is
// posted only once it may run, so a pool sized to the work it accepts never
// queues a job behind a blocked one.

#include <pthread.h>

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <vector>

#include "base/ThreadSafety.h"

namespace kavreno {

class TWorkerPool {
 public:
  using TJob = std::function<void()>;

  // At most maxThreads threads (at least 1), each with stackBytes of stack.
  TWorkerPool(size_t maxThreads, size_t stackBytes);
  // Stop.
  ~TWorkerPool();
  TWorkerPool(const TWorkerPool&) = delete;
  TWorkerPool& operator=(const TWorkerPool&) = delete;

  // Queues the job; an idle thread takes it, or a new one when none is idle
  // and the bound allows. False (the job dropped) after Stop, or when no
  // thread runs and none can be started. A job must not throw.
  bool Post(TJob job);
  // Lets the queued jobs run out, then ends and joins every thread. Post is
  // refused from here on until Restart.
  void Stop();
  // Accepts jobs again after Stop.
  void Restart();
  size_t Threads() const;

 private:
  static void* ThreadMain(void* arg);
  void Run();
  bool StartThread() REQUIRES(FMutex);

  const size_t FMaxThreads;
  const size_t FStackBytes;
  mutable TMutex FMutex;
  std::condition_variable FChanged;
  std::deque<TJob> FJobs GUARDED_BY(FMutex);
  std::vector<pthread_t> FThreads GUARDED_BY(FMutex);
  size_t FIdle GUARDED_BY(FMutex) = 0;
  bool FStopping GUARDED_BY(FMutex) = false;
};

}  // namespace kavreno
