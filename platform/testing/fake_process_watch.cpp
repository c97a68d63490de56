/*
 * Tracks running pids in a set shared with the watches, so a watch stays usable after the watcher
 * is gone. One condition variable serves all watches, hence notify_all: each waiter checks its own
 * pid.
 */
#include "platform/testing/fake_process_watch.h"

#include <cerrno>

namespace talvo::platform::testing {

namespace {

class FakeExitWatch : public ExitWatch {
 public:
  FakeExitWatch(std::shared_ptr<FakeProcessWatcher::State> state, pid_t pid)
      : state_(std::move(state)), pid_(pid) {}

  bool wait(std::chrono::milliseconds timeout) override {
    std::unique_lock lock(state_->mu);
    auto ended = [&] { return state_->running.count(pid_) == 0; };
    state_->cv.wait_for(lock, timeout, [&] { return ended() || cancelled_; });
    // Tells whether the process ended, not why the wait stopped, so a timeout or a cancel gives
    // false while it still runs. Since cancelled_ is not reset, later waits return at once too.
    return ended();
  }

  void cancel() override {
    std::lock_guard lock(state_->mu);
    cancelled_ = true;
    state_->cv.notify_all();
  }

 private:
  std::shared_ptr<FakeProcessWatcher::State> state_;
  pid_t pid_;
  bool cancelled_ = false;  // guarded by state_->mu
};

}  // namespace

void FakeProcessWatcher::start(pid_t pid) {
  std::lock_guard lock(state_->mu);
  state_->running.insert(pid);
}

void FakeProcessWatcher::end(pid_t pid) {
  std::lock_guard lock(state_->mu);
  state_->running.erase(pid);
  state_->cv.notify_all();
}

bool FakeProcessWatcher::running(pid_t pid) const {
  std::lock_guard lock(state_->mu);
  return state_->running.count(pid) != 0;
}

Result<std::unique_ptr<ExitWatch>> FakeProcessWatcher::watch(pid_t pid) {
  if (Error e = faults.hit("watch", std::to_string(pid))) return e;
  if (pid <= 0) return Error::make(Errc::Invalid, "watch process " + std::to_string(pid));
  // running releases the mutex before the watch is made. If the process ends in between, the first
  // wait simply returns true at once.
  if (!running(pid)) return Error::fromErrno(ESRCH, "watch process " + std::to_string(pid));
  return std::unique_ptr<ExitWatch>(new FakeExitWatch(state_, pid));
}

}  // namespace talvo::platform::testing
