// The shared wait of the two packet threads: the eventfd and the poll over
// both sides.

#include "tunnel/engine/joint_wait.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace talvo::engine {

JointWait::~JointWait() {
  if (wake_fd_ >= 0) close(wake_fd_);
}

bool JointWait::Open() {
  wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  return wake_fd_ >= 0;
}

unsigned JointWait::Wait(int tun_fd, Bind& bind, const Lifecycle& life) {
  // Four slots are the most that can be filled: the TUN device, two bind sockets and the eventfd.
  // The eventfd goes in last, so fds[n - 1] finds it however many sockets were open.
  pollfd fds[4];
  nfds_t n = 0;
  fds[n++] = {tun_fd, POLLIN, 0};
  std::shared_lock wait(bind_wait_mu_, std::defer_lock);
  if (life.receiving()) {
    wait.lock();
    // Looked at again under the shared lock: a stop clears this flag before WaitOutPoll asks for
    // the lock exclusively, so sockets polled from here on stay open until the poll returns.
    if (life.receiving()) {
      int socks[2];
      bind.Descriptors(socks);
      for (int fd : socks) {
        if (fd >= 0) fds[n++] = {fd, POLLIN, 0};
      }
    }
  }
  fds[n++] = {wake_fd_, POLLIN, 0};
  if (poll(fds, n, -1) <= 0) return 0;
  unsigned ready = fds[0].revents ? kTunSide : 0;
  for (nfds_t i = 1; i + 1 < n; ++i) {
    if (fds[i].revents) ready |= kRxSide;
  }
  // Reading sets the eventfd's counter back to zero; left unread, it would make the next poll
  // return at once.
  if (fds[n - 1].revents) {
    std::uint64_t count;
    (void)!read(wake_fd_, &count, sizeof(count));
  }
  return ready;
}

void JointWait::Wake() {
  if (wake_fd_ < 0) return;
  const std::uint64_t one = 1;
  (void)!write(wake_fd_, &one, sizeof(one));
}

void JointWait::WakeParked() {
  {
    std::lock_guard lock(park_mu_);
    ++park_gen_;
  }
  park_cv_.notify_all();
}

}  // namespace talvo::engine
