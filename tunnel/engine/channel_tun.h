#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tunnel/engine/tun.h"

namespace talvo::engine {

// An in-memory TUN device with two packet queues: Inject puts a packet where
// the engine reads what the system would send; Take removes a packet the
// engine wrote, as the system would receive it. For the self-test and tests.
class ChannelTun final : public TunDevice {
 public:
  explicit ChannelTun(int mtu = 1420, std::string name = "channel");
  ~ChannelTun() override;

  // False once the device is closed or its queue is full (the packet is dropped).
  bool Inject(std::span<const std::uint8_t> packet);
  // The oldest packet the engine wrote, waiting up to `timeout`; nothing when
  // none came in time or the device is closed.
  std::optional<std::vector<std::uint8_t>> Take(std::chrono::milliseconds timeout);
  // Changes the MTU and reports it as an event.
  void SetMTU(int mtu);

  int BatchSize() override { return kBatchSize; }
  Status Close() override;
  bool WaitEvent(TunEvent* event) override;
  int File() override { return -1; }
  Status MTU(int* mtu) override;
  Status Name(std::string* name) override;
  Status Read(std::span<std::span<std::uint8_t>> bufs, std::span<std::size_t> sizes,
              std::size_t offset, int* count) override;
  Status Write(std::span<std::span<std::uint8_t>> bufs, std::size_t offset, int* count) override;
  bool CanTryRead() override { return true; }
  Status TryRead(std::span<std::span<std::uint8_t>> bufs, std::span<std::size_t> sizes,
                 std::size_t offset, int* count) override;
  bool WaitReadable() override;

  static constexpr int kBatchSize = 16;
  static constexpr std::size_t kQueueLimit = 4096;

 private:
  // Moves waiting inbound packets into bufs (mu_ held).
  int TakeInbound(std::span<std::span<std::uint8_t>> bufs, std::span<std::size_t> sizes,
                  std::size_t offset);

  std::mutex mu_;
  std::condition_variable in_cv_, out_cv_, event_cv_;
  std::deque<std::vector<std::uint8_t>> inbound_;   // to the engine
  std::deque<std::vector<std::uint8_t>> outbound_;  // from the engine
  std::deque<TunEvent> events_;
  bool closed_ = false;
  int mtu_;
  std::string name_;
};

}  // namespace talvo::engine
