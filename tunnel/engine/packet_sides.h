#pragma once

// What the device's source files share: the sizes of its batches and
// buffers, the limits of its handshake and crypto paths, small helpers, and
// the two sides of the packet path with their buffers.

#include <pthread.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string_view>
#include <thread>
#include <vector>

#include "tunnel/engine/bytes.h"
#include "tunnel/engine/device_impl.h"
#include "tunnel/engine/flow_queue.h"
#include "tunnel/engine/receive_delay.h"

namespace talvo::engine {

inline constexpr std::string_view kIdentifier = "WireGuard v1 zx2c4 Jason@zx2c4.com";
inline constexpr int kMaxBatch = 128;
// Room in front of a packet read from the TUN device: the transport header and
// a random prefix of up to 256 bytes without moving the packet.
inline constexpr std::size_t kHeadroom = kTransportHeaderSize + 256;
inline constexpr std::size_t kPacketRoom = 65536;
inline constexpr std::size_t kTxBufSize = kHeadroom + kPacketRoom + 64;
inline constexpr std::size_t kRxBufSize = 65536;
inline constexpr std::size_t kMaxStaged = 128;
// Batches below this stay on the calling thread.
// Waking a worker costs a few microseconds; a batch must carry enough crypto
// to pay for it (16 full-size packets are about 10 us of ChaCha20-Poly1305).
inline constexpr std::size_t kParallelMinPackets = 16;
inline constexpr std::size_t kParallelMinBytes = 16 * 1400;
// Rounds without a packet between two yields while a thread polls (each
// round is a few system calls, about 3 us here).
inline constexpr int kIdleRoundsPerYield = 16;

inline Bytes Identifier() {
  return Bytes(reinterpret_cast<const std::uint8_t*>(kIdentifier.data()), kIdentifier.size());
}

inline void Tai64n(std::int64_t wall_ns, std::uint8_t out[kTimestampLen]) {
  const std::uint64_t sec = 0x400000000000000aULL + static_cast<std::uint64_t>(wall_ns / kSecond);
  const std::uint32_t nsec = static_cast<std::uint32_t>(wall_ns % kSecond);
  for (int i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(sec >> (56 - 8 * i));
  for (int i = 0; i < 4; ++i) out[8 + i] = static_cast<std::uint8_t>(nsec >> (24 - 8 * i));
}

// The calling thread's processor time.
inline std::int64_t ThreadCpuNs() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// Names show in top -H and in debuggers (at most 15 characters).
inline void NameThread(const char* name) { pthread_setname_np(pthread_self(), name); }

inline std::unique_ptr<std::uint8_t[]> Buffer(std::size_t n) {
  return std::unique_ptr<std::uint8_t[]>(new std::uint8_t[n]);
}

// `count` buffers of `size` bytes for one packet thread, and their spans.
struct Buffers {
  Buffers(int count, std::size_t size) {
    for (int i = 0; i < count; ++i) {
      store.push_back(Buffer(size));
      spans.emplace_back(store.back().get(), size);
    }
  }
  std::vector<std::unique_ptr<std::uint8_t[]>> store;
  std::vector<std::span<std::uint8_t>> spans;
};

inline int CryptoWorkers(int requested) {
  if (requested >= 0) return requested;
  // The packet threads keep a core each; helpers take from what is left,
  // and more than two did not pay in measurements (wake-ups cost more than
  // the crypto they take over).
  const unsigned n = std::thread::hardware_concurrency();
  if (n < 4) return 0;
  return n < 6 ? 1 : 2;
}

// Length of the IP packet at p (the rest is padding); 0 when it is not one.
inline std::size_t IpLength(const std::uint8_t* p, std::size_t n) {
  if (n >= 20 && (p[0] >> 4) == 4) {
    const std::size_t len = LoadBe16(p + 2);
    return len >= 20 && len <= n ? len : 0;
  }
  if (n >= 40 && (p[0] >> 4) == 6) {
    const std::size_t len = 40 + std::size_t{LoadBe16(p + 4)};
    return len <= n ? len : 0;
  }
  return 0;
}

// Packets read from the TUN device wait in the flow queue until they are
// sealed: this many slots. They hold what the kernel's short device queue
// used to (see tun_linux.h), read as soon as it arrives, so that a game's
// packet is never behind another flow's in the kernel; here each flow is
// kept short on its own.
inline constexpr std::uint32_t kQueueSlots = 1024;
// At most this many packets are read per round: twice what a round seals,
// so that the reads keep the device's queue empty while a flow's backlog
// builds up here, where it is judged.
inline constexpr std::size_t kReadBatch = 2 * kMaxBatch;
// A flow that brought at most this to a received batch is light: written
// to the TUN device first.
inline constexpr std::size_t kLightFlowBytes = 1514;
// How long the sending side keeps its rounds short after a sparse flow
// went beside a backlog (ns).
inline constexpr std::int64_t kShortRoundsFor = 1'000'000'000;

struct Device::Impl::TunSide {
  struct Group {
    Peer* peer;
    std::vector<std::uint8_t*> pkts;
    std::vector<std::size_t> lens;
  };
  // `batch`: the most packets the device reads or writes at once.
  TunSide(int batch, std::uint32_t slots)
      : read_batch(std::min<std::size_t>(kReadBatch, 2 * static_cast<std::size_t>(batch))),
        seal_batch(static_cast<std::size_t>(batch)),
        buffers(static_cast<int>(slots), kTxBufSize),
        queue(slots) {
    for (std::uint32_t i = slots; i > 0; --i) free.push_back(i - 1);
    sizes.resize(read_batch);
  }
  const std::size_t read_batch;
  const std::size_t seal_batch;
  // Held to read the device and to take from the queue and its slots.
  std::mutex mu;
  // Held by the thread that seals and sends a whole round, so that rounds
  // leave in the order they were taken.
  std::mutex round_mu;
  Buffers buffers;  // one per slot
  FlowQueue queue;
  std::vector<std::uint32_t> free;  // slots without a packet
  // Keep their vectors' capacity from batch to batch.
  std::vector<std::size_t> sizes;
  std::vector<std::uint32_t> read_slots;
  std::vector<std::span<std::uint8_t>> read_spans;
  std::vector<std::uint32_t> dropped;
};

// One receive round's buffers and working lists.
struct Device::Impl::RxRound {
  struct Item {
    std::size_t buf;
    std::uint8_t* msg;
    std::size_t len;
    std::uint64_t counter;
    std::shared_ptr<Keypair> kp;
    Peer* peer;
    bool ok;
    std::uint64_t flow = 0;  // as peeked; 0 when not to be opened
  };
  struct FlowBytes {
    std::uint64_t flow;
    std::size_t bytes;
  };
  struct PeerRx {
    Peer* peer;
    std::size_t last_buf;
    std::uint64_t bytes;
    bool data;
  };
  explicit RxRound(int batch)
      : buffers(batch, kRxBufSize),
        sizes(static_cast<std::size_t>(batch)),
        from(static_cast<std::size_t>(batch)),
        arrivals(static_cast<std::size_t>(batch)) {}
  std::mutex mu;  // held by the thread working the round
  Buffers buffers;
  std::vector<std::size_t> sizes;
  std::vector<Endpoint> from;
  // When each datagram reached the host (CLOCK_REALTIME), if the bind knows.
  std::vector<std::int64_t> arrivals;
  bool stamped = false;
  std::int64_t received_at = 0;  // CLOCK_REALTIME, right after the receive
  std::uint64_t turn = 0;        // its place in the order of writes
  // Opened, and left by its thread for the one that writes the turn before
  // it; set and cleared under the side's write_mu.
  std::atomic<bool> queued{false};
  std::size_t write_at = 0;  // where the IP packet starts in each write
  // The flows of the batch and their bytes; once announced (under the
  // side's write_mu, with the turn they belong to), a later round may
  // write light flows that are not among them ahead of this one.
  std::vector<FlowBytes> flows;
  bool announced = false;
  std::uint64_t announced_turn = 0;
  // Its light flows are opened but not written yet; under write_mu.
  bool light_pending = false;
  // Its light flows that an earlier round carries too, and the light
  // packets that go ahead of that round.
  std::vector<std::uint64_t> held;
  std::vector<std::span<std::uint8_t>> ahead;
  std::vector<Item> items;
  std::vector<std::span<std::uint8_t>> writes;
  std::vector<std::size_t> write_bufs;  // the buffer of each write
  std::vector<PeerRx> touched;
  std::vector<ReceiveDelay::Packet> judged;
  std::vector<ReceiveDelay::Verdict> verdicts;
  std::vector<std::span<std::uint8_t>> ordered;
};

// The receive side has three rounds, so that while one thread opens a
// batch or writes it, the other can take the next one from the socket
// (which otherwise fills behind the first, a game's datagram with it),
// also while a round it has opened waits for its write. Rounds write to
// the TUN device in the order they received, so a flow keeps its order.
struct Device::Impl::RxSide {
  explicit RxSide(int batch) {
    for (auto& r : rounds) r = std::make_unique<RxRound>(batch);
  }
  std::mutex mu;  // held to receive from the bind
  std::unique_ptr<RxRound> rounds[3];
  std::uint64_t next_turn = 0;  // under mu
  std::mutex write_mu;
  std::condition_variable write_cv;
  std::uint64_t writing = 0;  // the turn whose write is next; under write_mu
  ReceiveDelay delay;         // under write_mu
  const std::uint64_t flow_seed = RandomFlowSeed();
};

// How often the calling thread has been switched out while it could have
// run (preempted, or a yield that gave the core away).
inline long InvoluntarySwitches() {
  rusage u{};
  getrusage(RUSAGE_THREAD, &u);
  return u.ru_nivcsw;
}

// Gives the calling thread the nice value (a lower one needs privilege;
// without it the thread keeps what it has).
inline void RaisePriority(int nice_value) {
  if (nice_value == 0) return;
  (void)setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), nice_value);
}

// The datagrams a packet thread has sealed for sending, reused from batch
// to batch.
inline std::vector<std::span<const std::uint8_t>>& SealedSpans() {
  thread_local std::vector<std::span<const std::uint8_t>> spans;
  return spans;
}

}  // namespace talvo::engine
