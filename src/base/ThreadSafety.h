#pragma once
// Mutex rules told to the compiler. Clang checks them with -Wthread-safety
// (the clang build of scripts/fuzz.sh, which scripts/test.sh runs, fails on a
// breach); for other compilers the annotations are empty.
//
//   mutable TMutex FMutex;
//   std::deque<TJob> FJobs GUARDED_BY(FMutex);
//   bool StartThread() REQUIRES(FMutex);
//   ...
//   TMutexLock lock(FMutex);  // FJobs may be touched from here on
//
// TMutex is a std::mutex the analysis knows; TMutexLock holds it for a scope
// and can wait on a std::condition_variable (the wait reacquires it before it
// returns, so the scope still holds it).

#include <condition_variable>
#include <mutex>

#if defined(__clang__)
#define KAVRENO_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define KAVRENO_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) KAVRENO_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY KAVRENO_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) KAVRENO_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) KAVRENO_THREAD_ANNOTATION(pt_guarded_by(x))
#define REQUIRES(...) KAVRENO_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) KAVRENO_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ACQUIRE(...) KAVRENO_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) KAVRENO_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define NO_THREAD_SAFETY_ANALYSIS KAVRENO_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace kavreno {

class CAPABILITY("mutex") TMutex {
 public:
  TMutex() = default;
  TMutex(const TMutex&) = delete;
  TMutex& operator=(const TMutex&) = delete;
  void Lock() ACQUIRE() { FMutex.lock(); }
  void Unlock() RELEASE() { FMutex.unlock(); }

 private:
  friend class TMutexLock;
  std::mutex FMutex;
};

class SCOPED_CAPABILITY TMutexLock {
 public:
  explicit TMutexLock(TMutex& mutex) ACQUIRE(mutex) : FLock(mutex.FMutex) {}
  ~TMutexLock() RELEASE() {}
  TMutexLock(const TMutexLock&) = delete;
  TMutexLock& operator=(const TMutexLock&) = delete;

  // Releases the mutex for a stretch of the scope, and takes it again.
  void Unlock() RELEASE() { FLock.unlock(); }
  void Lock() ACQUIRE() { FLock.lock(); }
  // Blocks until notified (or woken spuriously), the mutex released meanwhile;
  // callers loop on their condition.
  void Wait(std::condition_variable& condition) { condition.wait(FLock); }
  // As Wait, but gives up at deadline: false when it was reached.
  template <class TTimePoint>
  bool WaitUntil(std::condition_variable& condition, const TTimePoint& deadline) {
    return condition.wait_until(FLock, deadline) == std::cv_status::no_timeout;
  }

 private:
  std::unique_lock<std::mutex> FLock;
};

}  // namespace kavreno
