#pragma once
// The host's periodic jobs (the daily backup, the end-of-day reset, the
// history's retention) each run their Tick on a thread of their own: at
// once, then every interval until the thread is asked to stop, which wakes
// the wait at once.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <thread>
#include <type_traits>

namespace kavreno {

// A thread that calls tick() now and then every interval until stopped; the
// stop token is passed to tick when it takes one.
template <typename Tick>
std::jthread StartTicking(std::chrono::milliseconds interval, Tick tick) {
  return std::jthread([interval, tick = std::move(tick)](std::stop_token stop) mutable {
    std::mutex m;
    std::condition_variable_any wake;
    while (!stop.stop_requested()) {
      if constexpr (std::is_invocable_v<Tick&, std::stop_token>)
        tick(stop);
      else
        tick();
      std::unique_lock lock(m);
      wake.wait_for(lock, stop, interval, [] { return false; });
    }
  });
}

}  // namespace kavreno
