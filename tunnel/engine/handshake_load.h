#pragma once

// The handshake load limiter: counts handshake messages to tell when the
// device is under load (and must ask for cookies), and while it is, allows
// each source address only so many handshakes a second. Its own lock, taken
// alone.

#include <cstdint>
#include <map>
#include <mutex>
#include <vector>

#include "tunnel/engine/bind.h"
#include "tunnel/engine/messages.h"

namespace talvo::engine {

// Handshake messages per 1/8 s beyond which we ask for cookies (128/s).
inline constexpr int kLoadPerWindow = 16;
inline constexpr std::int64_t kLoadWindow = kSecond / 8;
inline constexpr std::int64_t kUnderLoadHold = kSecond;
// Per source address while under load: 20 handshakes a second, bursts of 5.
inline constexpr double kRatePerSecond = 20;
inline constexpr double kRateBurst = 5;

class HandshakeLoad {
 public:
  // Counts one handshake message at `now`: whether the device is under load.
  bool UnderLoad(std::int64_t now);
  // Takes a token of the source's bucket (its address, not its port): false
  // when it has none left.
  bool Allows(const Endpoint& from, std::int64_t now);

 private:
  struct Bucket {
    double tokens = 0;
    std::int64_t last = 0;
  };
  std::mutex mu_;
  std::int64_t window_start_ = 0;
  int count_ = 0;
  std::int64_t under_load_until_ = 0;
  std::map<std::vector<std::uint8_t>, Bucket> buckets_;
  std::int64_t buckets_swept_ = 0;
};

}  // namespace talvo::engine
