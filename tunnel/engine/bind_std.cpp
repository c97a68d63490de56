/*
 * Runs one IPv4 and one IPv6 UDP socket on a common port, moving one datagram per system call.
 * Receive and Send hold io_mu_ shared, even while asleep in poll, and Open and Close take it
 * exclusively before they replace or close the sockets, so a descriptor cannot be closed or reused
 * under a running call. Sleepers would block Close forever, so it first clears open_ and signals
 * wake_fd_, which PollSockets watches beside the sockets. A missing socket is -1 throughout, which
 * poll ignores.
 */
#include "tunnel/engine/bind_std.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace talvo::engine {
namespace {

std::string Errno(const std::string& what) { return what + ": " + std::strerror(errno); }

// Binds a UDP socket of `family` to `port`, on the loopback address or on
// every address; -1 with errno set on failure.
int BindSocket(int family, std::uint16_t port, bool loopback) {
  int fd = socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int one = 1;
  // Without this an IPv6 socket on the any-address could also claim the IPv4 side, and clash with
  // the IPv4 socket on the same port.
  if (family == AF_INET6) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof(one));
  sockaddr_storage ss{};
  socklen_t len;
  if (family == AF_INET) {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(port);
    a->sin_addr.s_addr = htonl(loopback ? INADDR_LOOPBACK : INADDR_ANY);
    len = sizeof(sockaddr_in);
  } else {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(port);
    a->sin6_addr = loopback ? in6addr_loopback : in6addr_any;
    len = sizeof(sockaddr_in6);
  }
  if (bind(fd, reinterpret_cast<sockaddr*>(&ss), len) < 0) {
    // close may overwrite errno, which the caller reads to tell a taken port from a host without
    // IPv6.
    int saved = errno;
    close(fd);
    errno = saved;
    return -1;
  }
  return fd;
}

// Reads back the bound port, which is the way to learn what the system chose for port 0.
std::uint16_t LocalPort(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof(ss);
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) < 0) return 0;
  if (ss.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  return ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
}

// Hosts without IPv6 still get an IPv4 bind.
bool NoIpv6(int err) {
  return err == EAFNOSUPPORT || err == EADDRNOTAVAIL || err == EPROTONOSUPPORT;
}

}  // namespace

// Close still writes to wake_fd_, so that descriptor goes last.
StdBind::~StdBind() {
  Close();
  if (wake_fd_ >= 0) close(wake_fd_);
}

// Hook for socket options, called from Open for each new socket with io_mu_ held exclusively; an
// override must not take that lock.
void StdBind::Configure(int, int) {}

Status StdBind::Open(std::uint16_t port, std::uint16_t* actual_port) {
  // Must come before the lock below, since Close takes io_mu_ itself and the mutex is not
  // recursive.
  Close();
  std::unique_lock io(io_mu_);
  if (wake_fd_ >= 0) close(wake_fd_);
  // A new eventfd for each opening: the counter that Close raised is not read back, so the old one
  // would stay readable and make PollSockets report a close at once.
  wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_fd_ < 0) return Status::Error(Errno("bind: eventfd"));
  int v4 = -1, v6 = -1;
  // With port 0 the IPv6 socket takes the port the system gave the IPv4
  // one; should that be taken for IPv6, try another.
  for (int attempt = 0; attempt < 10; ++attempt) {
    const bool loopback = listen_ == Listen::kLoopback;
    v4 = BindSocket(AF_INET, port, loopback);
    if (v4 < 0) return Status::Error(Errno("bind: listen on UDP port " + std::to_string(port)));
    const std::uint16_t got = LocalPort(v4);
    v6 = BindSocket(AF_INET6, got, loopback);
    // errno is looked at only when v6 failed, while it still holds the error from BindSocket.
    if (v6 >= 0 || NoIpv6(errno)) {
      port = got;
      break;
    }
    const int err = errno;
    // Gives up the IPv4 port before another try. With port 0, if IPv4 got 40000 and IPv6 finds it
    // taken, the next round asks for 0 again; a port the caller chose fails right away.
    close(v4);
    v4 = -1;
    if (err != EADDRINUSE || port != 0) {
      errno = err;
      return Status::Error(Errno("bind: listen on UDP port " + std::to_string(got)));
    }
  }
  // Reached when ten rounds in a row each found the port taken for IPv6.
  if (v4 < 0) return Status::Error("bind: no UDP port free for IPv4 and IPv6");
  fds_[0] = v4;
  fds_[1] = v6;
  for (int i = 0; i < 2; ++i) {
    if (fds_[i] < 0) continue;
    Configure(fds_[i], i == 0 ? AF_INET : AF_INET6);
    // Marks belong to a socket, so the remembered one is put on the new sockets here.
    const std::uint32_t mark = mark_.load();
    if (mark != 0) setsockopt(fds_[i], SOL_SOCKET, SO_MARK, &mark, sizeof(mark));
  }
  if (actual_port) *actual_port = port;
  open_ = true;
  return {};
}

Status StdBind::Close() {
  // The order matters: the flag goes down first, so a receiver woken by the write, or just about
  // to poll, sees the bind as closed and lets go of io_mu_.
  open_ = false;
  if (wake_fd_ >= 0) {
    // One write is enough for several sleepers, because PollSockets leaves the counter unread and
    // the eventfd stays readable.
    std::uint64_t one = 1;
    (void)!write(wake_fd_, &one, sizeof(one));
  }
  std::unique_lock io(io_mu_);  // waits for Receive and Send to leave
  for (int& fd : fds_) {
    if (fd >= 0) close(fd);
    fd = -1;
  }
  return {};
}

Status StdBind::SetMark(std::uint32_t mark) {
  std::shared_lock io(io_mu_);
  // Stored before the sockets are tried, so a mark set while closed takes effect at the next Open.
  mark_ = mark;
  for (int fd : fds_) {
    if (fd >= 0 && setsockopt(fd, SOL_SOCKET, SO_MARK, &mark, sizeof(mark)) < 0)
      return Status::Error(Errno("bind: set mark"));
  }
  return {};
}

// Gives -1 for an unknown family as well as for a socket that is not there. Call with io_mu_ held.
int StdBind::SocketFor(const Endpoint& to) const {
  return to.addr.ss_family == AF_INET ? fds_[0] : to.addr.ss_family == AF_INET6 ? fds_[1] : -1;
}

// Sleeps until a socket has something or the bind closes; false also covers a failed poll, and
// ready is then not filled in. Call with io_mu_ held shared.
bool StdBind::PollSockets(bool ready[2]) {
  for (;;) {
    if (!open_.load()) return false;
    pollfd fds[3] = {{fds_[0], POLLIN, 0}, {fds_[1], POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    if (poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // Checked before the sockets, so a close wins over datagrams still waiting.
    if (fds[2].revents || !open_.load()) return false;
    // Error events count as ready too: the receive call that follows is what fetches and clears a
    // pending socket error.
    ready[0] = fds[0].revents != 0;
    ready[1] = fds[1].revents != 0;
    if (ready[0] || ready[1]) return true;
  }
}

// One datagram from the first socket in `order` that has one; *count 0 when
// none has. io_mu_ held shared.
Status StdBind::ReceiveOne(std::span<std::span<std::uint8_t>> bufs, std::span<std::size_t> sizes,
                           std::span<Endpoint> from, const bool ready[2], int* count) {
  for (int i = 0; i < 2; ++i) {
    if (!ready[i] || fds_[i] < 0) continue;
    Endpoint& ep = from[0];
    for (;;) {
      // recvfrom overwrites the length with the sender's address size, so it is reset for each
      // try.
      ep.len = sizeof(ep.addr);
      ssize_t n = recvfrom(fds_[i], bufs[0].data(), bufs[0].size(), MSG_DONTWAIT,
                           reinterpret_cast<sockaddr*>(&ep.addr), &ep.len);
      if (n >= 0) {
        sizes[0] = static_cast<std::size_t>(n);
        *count = 1;
        return {};
      }
      if (errno == EINTR) continue;
      // A port-unreachable answer to an earlier send shows up here; it
      // says nothing about this socket.
      if (errno == ECONNREFUSED) continue;
      // This socket is empty; go on to the other one.
      if (errno == EAGAIN) break;
      return Status::Error(Errno("bind: receive"));
    }
  }
  return {};
}

Status StdBind::Receive(std::span<std::span<std::uint8_t>> bufs, std::span<std::size_t> sizes,
                        std::span<Endpoint> from, int* count) {
  *count = 0;
  std::shared_lock io(io_mu_);
  if (bufs.empty()) return Status::Error("bind: no buffers");
  for (;;) {
    bool ready[2] = {false, false};
    if (!PollSockets(ready)) return Status::Error("bind: closed");
    Status s = ReceiveOne(bufs, sizes, from, ready, count);
    // A count of 0 means the readiness was stale, for example because another thread took the
    // datagram first; wait again.
    if (!s || *count > 0) return s;
  }
}

Status StdBind::TryReceive(std::span<std::span<std::uint8_t>> bufs, std::span<std::size_t> sizes,
                           std::span<Endpoint> from, int* count) {
  *count = 0;
  std::shared_lock io(io_mu_);
  if (!open_.load()) return Status::Error("bind: closed");
  if (bufs.empty()) return Status::Error("bind: no buffers");
  // No poll is needed: the receive is nonblocking, so asking an empty socket just finds nothing.
  const bool both[2] = {true, true};
  return ReceiveOne(bufs, sizes, from, both, count);
}

bool StdBind::WaitReadable() {
  std::shared_lock io(io_mu_);
  bool ready[2];
  return PollSockets(ready);
}

bool StdBind::Descriptors(int fds[2]) {
  std::shared_lock io(io_mu_);
  fds[0] = fds_[0];
  fds[1] = fds_[1];
  return true;
}

Status StdBind::Send(std::span<const std::span<const std::uint8_t>> bufs, const Endpoint& to) {
  std::shared_lock io(io_mu_);
  if (!open_.load()) return Status::Error("bind: closed");
  const int fd = SocketFor(to);
  if (fd < 0) return Status::Error("bind: no socket for the endpoint's address family");
  for (const auto& b : bufs) {
    ssize_t n;
    do {
      n = sendto(fd, b.data(), b.size(), 0, reinterpret_cast<const sockaddr*>(&to.addr), to.len);
    } while (n < 0 && errno == EINTR);
    // Stops at the first failure: datagrams before this one have already been handed to the
    // kernel, later ones are not tried.
    if (n < 0) return Status::Error(Errno("bind: send to " + to.ToString()));
  }
  return {};
}

}  // namespace talvo::engine
