#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "tunnel/engine/status.h"

namespace talvo::engine {

// A peer's UDP address (IPv4 or IPv6).
struct Endpoint {
  sockaddr_storage addr{};
  socklen_t len = 0;

  // "1.2.3.4:51820" or "[::1]:51820".
  std::string ToString() const;
  bool operator==(const Endpoint& other) const;
  // Parses the two forms above (numeric only; resolving names is the caller's).
  static Status Parse(std::string_view text, Endpoint* out);
};

// The engine's UDP side. Like TunDevice, it moves batches and keeps its
// offloads (GSO on send, GRO on receive) to itself: Receive hands out single
// datagrams, Send takes several datagrams for one endpoint.
class Bind {
 public:
  virtual ~Bind() = default;

  // Opens the sockets on `port` (0: any); *actual_port is the port bound.
  virtual Status Open(std::uint16_t port, std::uint16_t* actual_port) = 0;
  // Unblocks Receive; the bind can be opened again afterwards.
  virtual Status Close() = 0;
  virtual int BatchSize() = 0;
  // Marks outgoing packets (fwmark) so that routing can keep them out of the tunnel.
  virtual Status SetMark(std::uint32_t mark) = 0;
  // Blocks until at least one datagram; fails once the bind is closed.
  virtual Status Receive(std::span<std::span<std::uint8_t>> bufs, std::span<std::size_t> sizes,
                         std::span<Endpoint> from, int* count) = 0;
  virtual Status Send(std::span<const std::span<const std::uint8_t>> bufs, const Endpoint& to) = 0;

  // Receiving without blocking, for the same reason as TunDevice::TryRead.
  // A bind that has it answers true and implements the two below; the
  // defaults find nothing.
  virtual bool CanTryReceive() { return false; }
  // Takes what is waiting now; *count 0 when nothing is. Fails once closed.
  virtual Status TryReceive(std::span<std::span<std::uint8_t>>, std::span<std::size_t>,
                            std::span<Endpoint>, int* count) {
    *count = 0;
    return {};
  }
  // Blocks until TryReceive would find a datagram; false once closed.
  virtual bool WaitReadable() { return false; }
  // When each datagram that the last Receive or TryReceive gave reached the
  // host (CLOCK_REALTIME, nanoseconds), into out[0..count); false when the
  // bind does not know. The caller receives and asks on the same side.
  virtual bool Arrivals(std::span<std::int64_t>) { return false; }
  // A bind made of sockets answers true and gives them (-1 where there is
  // none, both while closed), so that a caller can wait for them together
  // with other descriptors. They change only in Open and Close.
  virtual bool Descriptors(int fds[2]) {
    fds[0] = fds[1] = -1;
    return false;
  }
};

}  // namespace talvo::engine
