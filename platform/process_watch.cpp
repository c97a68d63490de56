/*
 * Waits for a process to end by polling its pidfd together with an eventfd that carries the cancel
 * signal. Watching opens both descriptors and hands them to the watch object, which owns them from
 * then on. A waiting thread and a cancelling thread meet in the eventfd, while an atomic flag
 * remembers an end once it was seen, so later waits need no poll.
 */
#include "platform/process_watch.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "platform/unique_fd.h"

namespace talvo::platform {

namespace {

class LinuxExitWatch : public ExitWatch {
 public:
  LinuxExitWatch(UniqueFd pidfd, UniqueFd wake)
      : pidfd_(std::move(pidfd)), wake_(std::move(wake)) {}

  bool wait(std::chrono::milliseconds timeout) override {
    if (ended_.load()) return true;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
      // Worked out again on each pass, so that a signal interrupting poll does not restart the
      // full timeout. Rounding up turns 0.4 ms left into 1 ms, not into a zero that would end the
      // wait early.
      auto left =
          std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() < 0) left = std::chrono::milliseconds(0);
      pollfd p[2] = {{pidfd_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
      int n = poll(p, 2, static_cast<int>(std::min<long long>(left.count(), 1 << 30)));
      if (n < 0 && errno == EINTR) continue;
      // The process's end wins over a cancel that comes at the same time.
      if (n > 0 && p[0].revents != 0) {
        ended_.store(true);
        return true;
      }
      // A cancel stays in the event counter, so later waits end at once too.
      return false;
    }
  }

  void cancel() override {
    std::uint64_t one = 1;
    (void)!::write(wake_.get(), &one, sizeof one);
  }

 private:
  UniqueFd pidfd_;
  UniqueFd wake_;
  std::atomic<bool> ended_{false};
};

class LinuxProcessWatcher : public ProcessWatcher {
 public:
  Result<std::unique_ptr<ExitWatch>> watch(pid_t pid) override {
    const std::string what = "watch process " + std::to_string(pid);
    if (pid <= 0) return Error::make(Errc::Invalid, what + ": not a process id");
    // The descriptor is close-on-exec from the start.
    UniqueFd pidfd(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
    if (!pidfd) return Error::fromErrno(errno, what);
    // Non-blocking, so that the write in cancel returns at once even when the counter is full.
    UniqueFd wake(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!wake) return Error::fromErrno(errno, what + ": eventfd");
    return std::unique_ptr<ExitWatch>(new LinuxExitWatch(std::move(pidfd), std::move(wake)));
  }
};

}  // namespace

ProcessWatcher& systemProcessWatcher() {
  static LinuxProcessWatcher watcher;
  return watcher;
}

}  // namespace talvo::platform
