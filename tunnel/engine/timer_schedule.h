#pragma once

// When the timer thread looks at the peers' deadlines next. A pass over the
// peers sets it to the earliest deadline left (at most a second ahead);
// arming an earlier one in between wakes the thread. The thread waits at
// least a millisecond and at most 100 ms at a time, so a deadline armed
// while a pass runs (which the pass may overwrite) is late by that much at
// most.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "tunnel/engine/clock.h"
#include "tunnel/engine/messages.h"

namespace talvo::engine {

class TimerSchedule {
 public:
  // A deadline was armed (under its peer's lock).
  void Armed(std::int64_t deadline) {
    if (deadline < next_.load()) {
      next_ = deadline;
      cv_.notify_one();
    }
  }
  // The earliest deadline a pass left.
  void SetNext(std::int64_t next) { next_ = next; }

  // Whether the timer thread goes on.
  bool Running() {
    std::lock_guard lock(mu_);
    return !stop_;
  }
  // Waits for the next deadline, an earlier one armed, or Stop.
  void WaitNext(Clock& clock) {
    std::unique_lock lock(mu_);
    if (stop_) return;
    std::int64_t wait = next_.load() - clock.Now();
    wait = std::clamp<std::int64_t>(wait, kMilli, 100 * kMilli);
    cv_.wait_for(lock, std::chrono::nanoseconds(wait));
  }
  void Stop() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::atomic<std::int64_t> next_{0};
  bool stop_ = false;
};

}  // namespace talvo::engine
