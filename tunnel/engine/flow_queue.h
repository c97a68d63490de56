#pragma once

// The queue between the TUN device and the cipher. Packets are kept per
// flow (addresses, protocol and ports); a flow that has just become active
// (a game's tick, a ping, an acknowledgement) is served before flows that
// keep a backlog, and the backlogged flows take turns by bytes, so that no
// flow is starved. Each flow's own queue is kept short by a controlled
// delay: once its packets have waited longer than `target` for a whole
// `interval`, packets are taken from its head at a rising rate (marked
// with congestion experienced where the sender understands that, dropped
// otherwise), and TCP slows down before the queue grows. A flow whose
// backlog passes `flow_bytes` loses packets from its head at once, and
// when the slots run out the largest backlog pays.
//
// The queue holds no packet bytes: packets live in slots that the caller
// owns (numbered 0 to slots-1), and the queue hands back slot numbers, of
// the packets to send and of those it dropped. Times are the caller's, in
// nanoseconds. Not thread-safe: the caller holds the TUN side's lock.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

namespace talvo::engine {

// The flow of an IP packet, keyed by `seed`: addresses, protocol, and the
// ports of TCP, UDP, UDP-Lite and SCTP. Fragments of a datagram carry
// ports only in the first, so every fragment counts by addresses, protocol
// and identification alone and the fragments of one datagram stay
// together and in order.
std::uint64_t FlowHashOf(std::uint64_t seed, const std::uint8_t* pkt, std::size_t len);
// The ECN field of an IP packet: 0 not capable, 1 or 2 capable, 3 marked.
int EcnField(const std::uint8_t* pkt, std::size_t len);
// Sets congestion experienced, mending the IPv4 header checksum.
void MarkCongestionExperienced(std::uint8_t* pkt);
// A random key for flow hashes (never 0).
std::uint64_t RandomFlowSeed();

class FlowQueue {
 public:
  struct Options {
    // Bytes a flow may send in its turn.
    std::size_t quantum = 1514;
    // Controlled delay: the sojourn a flow's queue may keep, and for how
    // long it may exceed it before packets are marked or dropped.
    std::int64_t target_ns = 1'000'000;
    std::int64_t interval_ns = 20'000'000;
    // A flow's backlog beyond this drops from its head. It must leave the
    // controlled delay room to act first: at the 3 Gb/s and more that a
    // bulk transfer reaches here, 1 ms of backlog is 400 KB, and a bound
    // below that dropped packet after packet of every window (TCP then
    // spends its time resending) while the delay never took a single one.
    std::size_t flow_bytes = 1024 * 1024;
    std::size_t buckets = 1024;
    // Keys the flow hash; 0 picks a random one.
    std::uint64_t seed = 0;
  };
  struct Item {
    std::uint32_t slot;
    std::uint8_t* pkt;
    std::size_t len;
    bool sparse;         // taken from a flow that had just become active
    std::uint32_t flow;  // to hand to Done once the packet is sent
  };
  struct Counters {
    std::uint64_t delay_drops = 0;  // by the controlled delay
    std::uint64_t ecn_marks = 0;
    std::uint64_t overflow_drops = 0;  // a flow past flow_bytes, or no slot left
  };

  explicit FlowQueue(std::uint32_t slots) : FlowQueue(slots, Options{}) {}
  FlowQueue(std::uint32_t slots, const Options& options);

  // Queues the IP packet at pkt (len bytes) that lives in `slot`, arrived
  // at `now`. Slots of packets dropped to keep the flow's bound are
  // appended to *dropped (the new packet itself is never among them).
  void Enqueue(std::uint32_t slot, std::uint8_t* pkt, std::size_t len, std::int64_t now,
               std::vector<std::uint32_t>* dropped);
  // The next packet to send; false when the queue is empty. Packets that
  // the controlled delay dropped on the way go to *dropped; a packet it
  // marked comes back with the mark set (and its IPv4 checksum mended).
  // A flow whose packets a round took stays out of turn for later rounds
  // until each of them is Done (another thread may be sealing them, and
  // its later packets must not overtake them). `new_only` takes packets of
  // flows that have just become active alone: what a thread sends while
  // another seals the backlog.
  bool Dequeue(std::int64_t now, Item* out, std::vector<std::uint32_t>* dropped,
               bool new_only = false);
  // Starts a round: what Dequeue takes from now on belongs to it.
  void BeginRound() { ++round_; }
  // A packet that Dequeue gave has been sent (or given up).
  void Done(std::uint32_t flow) { --inflight_[flow]; }
  // Drops the head of the largest backlog (to free a slot); false when empty.
  bool DropFattest(std::vector<std::uint32_t>* dropped);
  // Makes room for `want` packets where `free` slots are free: drops from
  // the largest backlogs until the free slots and those dropped (appended
  // to *dropped) make `want`, or the queue is empty.
  void MakeRoom(std::size_t free, std::size_t want, std::vector<std::uint32_t>* dropped);
  // Empties the queue; every slot goes to *dropped.
  void Clear(std::vector<std::uint32_t>* dropped);

  std::size_t packets() const { return packets_; }
  bool empty() const { return packets_ == 0; }
  // When a flow last emptied among the new flows while others had packets
  // queued (a game ticking beside a transfer); far in the past before.
  std::int64_t sparse_beside_backlog() const { return sparse_beside_backlog_; }
  const Counters& counters() const { return counters_; }

  // The flow a packet belongs to, before bucketing (exposed for tests).
  std::uint64_t FlowHash(const std::uint8_t* pkt, std::size_t len) const {
    return FlowHashOf(seed_, pkt, len);
  }

 private:
  enum class List : std::uint8_t { kNone, kNew, kOld };
  struct Flow {
    std::uint32_t head = kNoSlot, tail = kNoSlot;
    std::size_t count = 0, bytes = 0;
    std::int64_t deficit = 0;
    List list = List::kNone;
    // Emptied from the new flows with some of its quantum left, and waits
    // its round among the old ones.
    bool rested = false;
    // Controlled delay.
    bool dropping = false;
    std::uint32_t drop_count = 0, last_count = 0;
    std::int64_t first_above = 0, drop_next = 0;
  };
  struct Entry {
    std::uint32_t next = kNoSlot;
    std::uint32_t flow = 0;
    std::uint8_t* pkt = nullptr;
    std::size_t len = 0;
    std::int64_t time = 0;
  };
  static constexpr std::uint32_t kNoSlot = 0xffffffffu;

  std::uint32_t PopHead(Flow& f);
  // The packet at the head of f, if it should be taken for the delay.
  bool ShouldDrop(Flow& f, std::uint32_t slot, std::int64_t now);
  // Marks the packet (true) or leaves it to be dropped (false).
  bool MarkOrDrop(std::uint32_t slot);
  // The head of f after the controlled delay ran on it; kNoSlot when empty.
  std::uint32_t DelayDequeue(Flow& f, std::int64_t now, std::vector<std::uint32_t>* dropped);
  std::int64_t ControlLaw(std::int64_t t, std::uint32_t count) const;

  Options options_;
  std::vector<Entry> entries_;
  std::vector<Flow> flows_;
  std::vector<std::uint32_t> inflight_;  // per flow: taken and not yet Done
  std::vector<std::uint64_t> taken_by_;  // per flow: the round that took them
  std::uint64_t round_ = 0;
  std::int64_t sparse_beside_backlog_ = INT64_MIN / 2;
  std::deque<std::uint32_t> new_flows_, old_flows_;
  std::size_t packets_ = 0;
  std::uint64_t seed_;
  Counters counters_;
};

}  // namespace talvo::engine
