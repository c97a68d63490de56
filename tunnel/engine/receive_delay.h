#pragma once

// The receiving side's controlled delay. Sealed datagrams wait in the UDP
// socket, one first-in first-out queue, until the engine opens them; when
// the engine is the slowest part of the way (it opens, checks and writes
// every packet), a bulk transfer into the tunnel fills that socket and a
// game's datagram waits behind all of it. Nothing there tells the two apart
// before they are opened, so the judging comes after: each datagram's wait
// in the socket (the kernel's arrival stamp against the time it was
// received) runs a controlled delay for the socket as a whole, and the
// packets it takes (marked with congestion experienced where the sender
// understands that, dropped otherwise) come from the flow that brought the
// most bytes of the batch, never from a flow that brought little. TCP then
// slows down before the socket fills, and the game's datagrams find it
// short. The same batch tells which flows are light, so that their packets
// reach the TUN device before the bulk of the batch.
//
// Not thread-safe: the caller holds the receive side's lock.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace talvo::engine {

class ReceiveDelay {
 public:
  struct Options {
    // The wait the socket may keep, and for how long it may exceed it
    // before packets are taken.
    std::int64_t target_ns = 500'000;
    std::int64_t interval_ns = 10'000'000;
    // A flow that brought less than this to the batch is never taken from:
    // more than the fragments of the largest IP datagram, so that neither
    // a game's burst nor its one large message is cut (one fragment lost
    // loses the datagram), while a transfer that fills the batches when
    // the engine is the slowest part of the way brings more.
    std::size_t min_flow_bytes = 96 * 1024;
    // A flow that brought at most this much is light: written first.
    std::size_t light_bytes = 1514;
    std::uint64_t seed = 0;  // keys the flow hash; 0 picks a random one
  };
  struct Packet {
    std::uint8_t* ip;
    std::size_t len;
    std::int64_t wait_ns;  // in the socket; negative when unknown
  };
  enum class Verdict : std::uint8_t { kBulk, kLight, kDrop };
  struct Counters {
    std::uint64_t drops = 0;
    std::uint64_t ecn_marks = 0;
  };

  ReceiveDelay() : ReceiveDelay(Options{}) {}
  explicit ReceiveDelay(const Options& options);

  // Judges one batch, in the order it arrived, at `now` (the caller's
  // clock, nanoseconds). verdicts[i] says whether packet i goes first,
  // with the rest, or is dropped; a packet chosen while ECN-capable is
  // marked in place and kept.
  void Judge(std::span<const Packet> batch, std::int64_t now, std::vector<Verdict>* verdicts);

  const Counters& counters() const { return counters_; }

 private:
  struct Flow {
    std::uint64_t hash;
    std::size_t bytes;
  };
  // True when the controlled delay takes a packet that waited wait_ns.
  bool Due(std::int64_t wait_ns, std::int64_t now);
  std::int64_t ControlLaw(std::int64_t t) const;

  Options options_;
  std::uint64_t seed_;
  Counters counters_;
  bool dropping_ = false;
  std::uint32_t count_ = 0, last_count_ = 0;
  std::int64_t first_above_ = 0, drop_next_ = 0;
  // Reused from batch to batch.
  std::vector<Flow> flows_;
  std::vector<std::uint32_t> flow_of_;
};

}  // namespace talvo::engine
