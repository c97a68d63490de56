#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace tunnel {

// A one-shot signal without a value: fired once, then seen as fired by every
// waiter from then on.
class Signal {
 public:
  void fire() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      fired_ = true;
    }
    cv_.notify_all();
  }
  bool fired() const {
    std::lock_guard<std::mutex> lock(mu_);
    return fired_;
  }
  void wait() {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [this] { return fired_; });
  }
  // True when fired before t.
  bool waitUntil(std::chrono::steady_clock::time_point t) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_until(lock, t, [this] { return fired_; });
  }
  template <class Rep, class Period>
  bool waitFor(std::chrono::duration<Rep, Period> d) {
    return waitUntil(std::chrono::steady_clock::now() + d);
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool fired_ = false;
};

}  // namespace tunnel
