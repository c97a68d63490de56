#pragma once

// Handshake messages on their way to being processed, and the load they
// put on the device. The packet threads queue the handshake messages they
// receive and go on with transport data; the handshake thread takes them
// one at a time, does the expensive part (the Diffie-Hellman steps), and
// judges the load by how many are still waiting: a queue an eighth full
// means they come faster than we answer them, and then a message must
// carry a cookie (mac2) to be processed, and each source address is
// allowed only so many handshakes a second. A burst of a few dozen (a
// peer's initiations queued while we were frozen or asleep) never gets
// near that; a flood does. Each part has its own lock, taken alone.

#include <array>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <vector>

#include "tunnel/engine/bind.h"
#include "tunnel/engine/messages.h"
#include "tunnel/engine/obfuscation.h"

namespace talvo::engine {

// Handshake messages waiting at most; more are dropped as they arrive.
inline constexpr std::size_t kHandshakeQueueCap = 1024;
// Waiting messages from which the device is under load, and how long that
// holds after the last time the queue was that deep.
inline constexpr std::size_t kLoadDepth = kHandshakeQueueCap / 8;
inline constexpr std::int64_t kUnderLoadHold = kSecond;
// Per source address while under load: 20 handshakes a second, bursts of 5.
inline constexpr double kRatePerSecond = 20;
inline constexpr double kRateBurst = 5;

// One received initiation or response (without its obfuscation prefix).
struct QueuedHandshake {
  PacketKind kind = PacketKind::kUnknown;
  std::array<std::uint8_t, kInitiationSize> msg{};
  Endpoint from;
};

class HandshakeQueue {
 public:
  // Queues a message: false (and nothing queued) when the queue is full or
  // stopped.
  bool Push(PacketKind kind, const std::uint8_t* msg, std::size_t len, const Endpoint& from);
  // Waits for the next message; *waiting is how many were queued when it
  // was taken, itself included. False once stopped.
  bool Pop(QueuedHandshake* out, std::size_t* waiting);
  // Ends a waiting Pop; what is still queued is dropped.
  void Stop();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<QueuedHandshake> queue_;
  bool stopped_ = false;
};

class HandshakeLoad {
 public:
  // Whether the device is under load at `now`, a message having been taken
  // with `waiting` messages queued.
  bool UnderLoad(std::size_t waiting, std::int64_t now);
  // Takes a token of the source's bucket (its address, not its port): false
  // when it has none left.
  bool Allows(const Endpoint& from, std::int64_t now);

 private:
  struct Bucket {
    double tokens = 0;
    std::int64_t last = 0;
  };
  std::mutex mu_;
  bool ever_ = false;
  std::int64_t under_load_until_ = 0;
  std::map<std::vector<std::uint8_t>, Bucket> buckets_;
  std::int64_t buckets_swept_ = 0;
};

}  // namespace talvo::engine
