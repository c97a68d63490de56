#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <shared_mutex>

#include "tunnel/engine/bind.h"

namespace talvo::engine {

// Where a bind's sockets listen: on every address of the machine, or on
// its loopback addresses alone (127.0.0.1 and ::1), which no other host
// can reach.
enum class Listen { kAnyAddress, kLoopback };

// Plain UDP sockets, one for IPv4 and one for IPv6 on the same port, one
// datagram per system call.
class StdBind : public Bind {
 public:
  explicit StdBind(Listen on = Listen::kAnyAddress) : listen_(on) {}
  ~StdBind() override;
  StdBind(const StdBind&) = delete;
  StdBind& operator=(const StdBind&) = delete;

  Status Open(std::uint16_t port, std::uint16_t* actual_port) override;
  Status Close() override;
  int BatchSize() override { return 1; }
  Status SetMark(std::uint32_t mark) override;
  Status Receive(std::span<std::span<std::uint8_t>> bufs, std::span<std::size_t> sizes,
                 std::span<Endpoint> from, int* count) override;
  Status Send(std::span<const std::span<const std::uint8_t>> bufs, const Endpoint& to) override;
  bool CanTryReceive() override { return true; }
  Status TryReceive(std::span<std::span<std::uint8_t>> bufs, std::span<std::size_t> sizes,
                    std::span<Endpoint> from, int* count) override;
  bool WaitReadable() override;
  bool Descriptors(int fds[2]) override;

 protected:
  // Called for each new socket before it is bound.
  virtual void Configure(int fd, int family);
  // The socket for a destination's family, or -1.
  int SocketFor(const Endpoint& to) const;
  // Waits until a socket is readable; false once the bind is closed.
  // `ready` gets the readable sockets' indices (0: IPv4, 1: IPv6).
  bool PollSockets(bool ready[2]);

 private:
  Status ReceiveOne(std::span<std::span<std::uint8_t>> bufs, std::span<std::size_t> sizes,
                    std::span<Endpoint> from, const bool ready[2], int* count);

 protected:
  int fds_[2] = {-1, -1};  // IPv4, IPv6
  int wake_fd_ = -1;
  std::atomic<bool> open_{false};
  std::shared_mutex io_mu_;  // shared by Receive/Send, exclusive while the sockets change
  std::atomic<std::uint32_t> mark_{0};

 private:
  Listen listen_;
};

}  // namespace talvo::engine
