#pragma once

#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

#include "tunnel/engine/bind_std.h"

namespace talvo::engine {

// UDP sockets moved in batches: recvmmsg/sendmmsg, UDP GSO on send (a run of
// equal-sized datagrams for one endpoint leaves as one super-datagram) and
// UDP GRO on receive, each with a fallback where the kernel or the path does
// not have it. Receive hands out single datagrams.
class BatchBind final : public StdBind {
 public:
  BatchBind();
  int BatchSize() override { return kBatchSize; }
  Status Receive(std::span<std::span<std::uint8_t>> bufs, std::span<std::size_t> sizes,
                 std::span<Endpoint> from, int* count) override;
  Status Send(std::span<const std::span<const std::uint8_t>> bufs, const Endpoint& to) override;
  Status TryReceive(std::span<std::span<std::uint8_t>> bufs, std::span<std::size_t> sizes,
                    std::span<Endpoint> from, int* count) override;
  bool WaitReadable() override;
  bool Arrivals(std::span<std::int64_t> out) override;

  // Whether sends still use UDP GSO (turned off for good after the kernel
  // refused it with EIO).
  bool gso() const { return gso_.load(); }
  void DisableGso() { gso_ = false; }

  static constexpr int kBatchSize = 128;
  // Socket buffers: enough for bursts at several Gbit/s (with GRO a 64 KB
  // burst costs one buffer entry); more would only queue packets, and delay
  // game traffic behind them, whenever the reader falls behind.
  static constexpr int kSocketBuffer = 1 << 20;

 protected:
  void Configure(int fd, int family) override;

 private:
  static constexpr int kRecvMessages = 32;
  static constexpr std::size_t kRecvBufSize = 65536;

  // Hands out datagrams left from the last recvmmsg.
  void Drain(std::span<std::span<std::uint8_t>> bufs, std::span<std::size_t> sizes,
             std::span<Endpoint> from, int* n);

  // Takes what is waiting without blocking; recv_mu_ held.
  Status ReceiveWaiting(std::span<std::span<std::uint8_t>> bufs, std::span<std::size_t> sizes,
                        std::span<Endpoint> from, int* count);

  std::atomic<bool> gso_{true};
  std::atomic<bool> gro_{true};

  std::mutex recv_mu_;  // one receiver at a time owns the receive buffers
  std::vector<std::uint8_t> recv_data_;
  std::vector<mmsghdr> recv_msgs_;
  std::vector<iovec> recv_iov_;
  std::vector<sockaddr_storage> recv_addr_;
  std::vector<std::uint8_t> recv_control_;
  // The kernel's arrival stamps of what the last receive handed out.
  std::vector<std::int64_t> arrivals_;
  bool stamps_ = true;
  int recv_count_ = 0;        // messages in the buffers
  int recv_msg_ = 0;          // message being handed out
  std::size_t recv_off_ = 0;  // offset within it
  int next_socket_ = 0;       // the socket asked first
  int served_in_row_ = 0;     // receives from next_socket_ in a row
  static constexpr int kMaxServedInRow = 8;
};

}  // namespace talvo::engine
