#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tunnel/engine/offload.h"
#include "tunnel/engine/tun.h"

struct ifreq;

namespace talvo::engine {

// Start of the error text when the TUN driver is missing or unusable
// (/dev/net/tun absent, or the kernel has no TUN support). The service tells
// this case from other failures by it.
inline constexpr std::string_view kTunDriverMissing = "tun driver missing";
bool IsTunDriverMissing(const Status& status);

// A kernel TUN interface (/dev/net/tun, layer 3, no packet information).
// With IFF_VNET_HDR and TCP segmentation offload where the kernel has them:
// Read cuts the kernel's TCP super-packets into MTU-sized segments, Write
// joins in-order TCP segments of a batch into one GSO write. The interface
// exists while the device is open; Close removes it.
class LinuxTun final : public TunDevice {
 public:
  // `name` is the interface name (at most 15 bytes); mtu <= 0 keeps the
  // kernel's default. `offloads` false asks for a plain device, as a kernel
  // without them gives.
  static Status Create(const std::string& name, int mtu, std::unique_ptr<LinuxTun>* out,
                       bool offloads = true);
  ~LinuxTun() override;

  int BatchSize() override { return kBatchSize; }
  Status Close() override;
  bool WaitEvent(TunEvent* event) override;
  int File() override { return fd_; }
  Status MTU(int* mtu) override;
  Status Name(std::string* name) override;
  Status Read(std::span<std::span<std::uint8_t>> bufs, std::span<std::size_t> sizes,
              std::size_t offset, int* count) override;
  Status Write(std::span<std::span<std::uint8_t>> bufs, std::size_t offset, int* count) override;
  bool CanTryRead() override { return true; }
  Status TryRead(std::span<std::span<std::uint8_t>> bufs, std::span<std::size_t> sizes,
                 std::size_t offset, int* count) override;
  bool WaitReadable() override;

  // Whether the kernel accepted the offloads (for tests and the log).
  bool offloads() const { return vnet_hdr_; }
  // Counters of the offload paths, for tests and the benchmark.
  struct Stats {
    std::atomic<std::uint64_t> super_packets{0};  // TCP super-packets read and cut
    std::atomic<std::uint64_t> gso_writes{0};     // coalesced writes
    std::atomic<std::uint64_t> coalesced{0};      // packets that went out in them
  };
  const Stats& stats() const { return stats_; }
  int ifindex() const { return ifindex_; }

  static constexpr int kBatchSize = 128;
  // The kernel's queue towards the reader, in packets (each up to 64 KB
  // with segmentation offload). The kernel drops what does not fit, with no
  // back-pressure to the sender, so it must take a game's whole burst or
  // all fragments of a large datagram arriving while the engine is busy
  // with a round. It does not hold a standing queue: the engine reads it
  // every round into its flow queue, which keeps each flow short on its own.
  static constexpr int kTxQueueLen = 1024;
  // Largest super-packet the kernel builds for the device: 64 KB packets
  // doubled the delay under bulk for no gain in throughput.
  static constexpr std::uint32_t kGsoMaxSize = 32768;

 private:
  LinuxTun() = default;
  Status Open(const std::string& name, int mtu, bool offloads);
  void WatchLinks();
  void PushEvent(TunEvent e);
  // Hands out packets of the super-packet held in frame_, from segment next_segment_.
  void DrainPending(std::span<std::span<std::uint8_t>> bufs, std::span<std::size_t> sizes,
                    std::size_t offset, int* n);
  // Reads one frame from the kernel into frame_; false when none is waiting.
  Status ReadFrame(bool* got);
  // Takes what is waiting (segments left over, then the kernel's queue)
  // without blocking; read_mu_ held.
  Status ReadWaiting(std::span<std::span<std::uint8_t>> bufs, std::span<std::size_t> sizes,
                     std::size_t offset, int* n);
  // Waits for the descriptor to become readable; false once closed (io_mu_ held shared).
  bool PollReadable();
  // The interface's present name in `ifr` (for the interface ioctls).
  bool CurrentName(::ifreq* ifr);
  Status WriteGroups(std::span<std::span<std::uint8_t>> bufs, std::size_t offset, int* count);

  int fd_ = -1;
  int wake_fd_ = -1;  // eventfd: wakes Read and the link watcher on Close
  int nl_fd_ = -1;
  int ctl_fd_ = -1;  // socket for interface ioctls, in the device's namespace
  int ifindex_ = 0;
  std::string name_;  // as created
  bool vnet_hdr_ = false;

  std::atomic<bool> closed_{false};
  std::shared_mutex io_mu_;  // shared by Read/Write, exclusive while closing the descriptor

  // Read side: one reader at a time takes packets; nobody holds it while waiting.
  std::mutex read_mu_;
  std::vector<std::uint8_t> frame_;
  std::size_t frame_len_ = 0;
  offload::Segmenter segmenter_;
  int next_segment_ = 0;  // segments of frame_ still to hand out start here
  int pending_count_ = 0;

  std::mutex event_mu_;
  std::condition_variable event_cv_;
  std::deque<TunEvent> events_;
  std::thread watcher_;
  Stats stats_;
  bool last_up_ = false;
  int last_mtu_ = 0;
};

}  // namespace talvo::engine
