#include "tunnel/engine/handshake_load.h"

#include <algorithm>
#include <iterator>

#include "tunnel/engine/cookie.h"

namespace talvo::engine {

bool HandshakeLoad::UnderLoad(std::int64_t now) {
  std::lock_guard lock(mu_);
  if (now - window_start_ >= kLoadWindow) {
    window_start_ = now;
    count_ = 0;
  }
  if (++count_ > kLoadPerWindow) under_load_until_ = now + kUnderLoadHold;
  return now < under_load_until_;
}

bool HandshakeLoad::Allows(const Endpoint& from, std::int64_t now) {
  std::uint8_t src[18];
  std::size_t n = SourceBytes(from.addr, src);
  // The address alone, without the port.
  n -= 2;
  std::vector<std::uint8_t> key(src, src + n);
  std::lock_guard lock(mu_);
  if (now - buckets_swept_ > kSecond) {
    for (auto it = buckets_.begin(); it != buckets_.end();) {
      it = now - it->second.last > kSecond ? buckets_.erase(it) : std::next(it);
    }
    buckets_swept_ = now;
  }
  auto [it, fresh] = buckets_.try_emplace(key);
  Bucket& b = it->second;
  if (fresh) {
    b.tokens = kRateBurst;
  } else {
    b.tokens = std::min(kRateBurst,
                        b.tokens + static_cast<double>(now - b.last) / kSecond * kRatePerSecond);
  }
  b.last = now;
  if (b.tokens < 1) return false;
  b.tokens -= 1;
  return true;
}

}  // namespace talvo::engine
