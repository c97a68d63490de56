/*
 * Wraps an IPv4 datagram socket that is bound as soon as it is opened, so replies can reach the
 * port the system chose. The receive time-out is kept by the kernel on the descriptor, so it has
 * to be set before the receive it should limit. Sending names the destination each time, since the
 * socket is never connected.
 */
#include "platform/udp.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

namespace talvo::platform {

Result<UdpSocket> UdpSocket::open() {
  UniqueFd fd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd) return Error::fromErrno(errno, "udp socket");
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_addr.s_addr = htonl(INADDR_ANY);
  any.sin_port = 0;
  if (bind(fd.get(), reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) {
    return Error::fromErrno(errno, "udp bind");
  }
  return UdpSocket(std::move(fd));
}

Error UdpSocket::setReceiveTimeout(std::chrono::milliseconds timeout) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  // The remainder goes into microseconds: 1500 ms becomes 1 s and 500000 µs. A time-out of zero
  // makes receive wait without limit.
  tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  if (setsockopt(fd_.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) {
    return Error::fromErrno(errno, "udp receive time-out");
  }
  return {};
}

Error UdpSocket::sendTo(const IpAddr& to, std::uint16_t port, std::string_view datagram) {
  if (to.family != AF_INET) return Error::make(Errc::Invalid, "udp send: not an IPv4 address");
  sockaddr_in dst{};
  dst.sin_family = AF_INET;
  dst.sin_port = htons(port);
  std::memcpy(&dst.sin_addr, to.bytes.data(), 4);
  if (sendto(fd_.get(), datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&dst),
             sizeof dst) < 0) {
    return Error::fromErrno(errno, "udp send");
  }
  return {};
}

Result<std::string> UdpSocket::receive(std::size_t capacity) {
  std::string buf(capacity, '\0');
  for (;;) {
    const ssize_t n = recv(fd_.get(), buf.data(), buf.size(), MSG_TRUNC);
    if (n >= 0) {
      // With MSG_TRUNC recv gives the datagram's full length, not the stored one: 700 bytes into a
      // capacity of 512 return 700, and min keeps 512.
      buf.resize(std::min(buf.size(), static_cast<std::size_t>(n)));
      return buf;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return Error::make(Errc::Timeout, "udp receive");
    return Error::fromErrno(errno, "udp receive");
  }
}

}  // namespace talvo::platform
