#pragma once

// The shared wait of the two packet threads. When the TUN device and the
// bind both have descriptors, at most one of the threads waits in the
// kernel, for both sides at once (the waiter), and the other parks until
// there is work for two. This part holds who waits and who is parked, the
// eventfd that sends the waiter back to look again, the lock that keeps the
// bind's sockets open while they are polled, and whether a side keeps
// failing. Its locks are taken alone.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <shared_mutex>

#include "tunnel/engine/bind.h"
#include "tunnel/engine/lifecycle.h"

namespace talvo::engine {

// The two sides of the packet path, as bits.
inline constexpr unsigned kTunSide = 1, kRxSide = 2;

class JointWait {
 public:
  JointWait() = default;
  JointWait(const JointWait&) = delete;
  JointWait& operator=(const JointWait&) = delete;
  ~JointWait();

  // Makes the eventfd; false when it cannot be had (the threads then keep
  // loops of their own).
  bool Open();
  bool enabled() const { return wake_fd_ >= 0; }

  // The calling thread becomes the waiter (true) unless the other thread
  // is; then it parks until WakeParked or `stopping()` and gives false.
  template <class Stopping>
  bool BecomeWaiter(Stopping stopping) {
    std::unique_lock lock(park_mu_);
    if (waiter_) {
      const std::uint64_t gen = park_gen_;
      ++parked_;
      park_cv_.wait(lock, [&] { return park_gen_ != gen || stopping(); });
      --parked_;
      return false;
    }
    waiter_ = true;
    return true;
  }
  // The waiter is done waiting.
  void EndWait() {
    std::lock_guard lock(park_mu_);
    waiter_ = false;
  }
  // Waits in the kernel for the TUN device's descriptor `tun_fd`, the
  // bind's sockets while the receiver runs, and Wake; the sides found
  // readable (0 when interrupted: the caller looks again).
  unsigned Wait(int tun_fd, Bind& bind, const Lifecycle& life);
  // Sends the waiter back to look again (new sockets, stopping).
  void Wake();
  // Sends parked threads back to work.
  void WakeParked();
  bool AnyParked() const { return parked_.load() > 0; }
  // Returns once no thread polls the bind's sockets: stopping the receiver
  // clears its flag, wakes the waiter and comes here before it closes them.
  void WaitOutPoll() { std::unique_lock wait(bind_wait_mu_); }

  // How the last batch of a side went in the shared loop, which reports
  // their failures: true for the first failure of a run, to be logged once.
  bool TunResult(bool ok) { return Result(tun_failing_, ok); }
  bool RxResult(bool ok) { return Result(rx_failing_, ok); }
  // A side kept failing: the loop slows down.
  bool failing() const { return tun_failing_ || rx_failing_; }

 private:
  static bool Result(std::atomic<bool>& failing, bool ok) {
    const bool first = !ok && !failing.exchange(true);
    if (ok) failing = false;
    return first;
  }

  int wake_fd_ = -1;
  std::shared_mutex bind_wait_mu_;  // held shared while the bind's sockets are polled
  std::mutex park_mu_;
  std::condition_variable park_cv_;
  bool waiter_ = false;         // a thread waits for the descriptors
  std::uint64_t park_gen_ = 0;  // changes to send parked threads back to work
  std::atomic<int> parked_{0};
  std::atomic<bool> tun_failing_{false};
  std::atomic<bool> rx_failing_{false};
};

}  // namespace talvo::engine
