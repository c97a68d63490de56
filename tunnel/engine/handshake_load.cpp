/*
 * Hands handshake messages from the threads that receive them to the one that processes them, and
 * measures the load. Push copies a message into a bounded queue, Pop blocks until there is one and
 * reports the depth, which UnderLoad turns into a state that lasts a while. Allows keeps a token
 * bucket per source address.
 */
#include "tunnel/engine/handshake_load.h"

#include <algorithm>
#include <iterator>

#include "tunnel/engine/cookie.h"

namespace talvo::engine {

bool HandshakeQueue::Push(PacketKind kind, const std::uint8_t* msg, std::size_t len,
                          const Endpoint& from) {
  // The queued message has room for kInitiationSize bytes, so anything longer is refused before
  // the copy.
  if (len > kInitiationSize) return false;
  {
    std::lock_guard lock(mu_);
    if (stopped_ || queue_.size() >= kHandshakeQueueCap) return false;
    QueuedHandshake& m = queue_.emplace_back();
    m.kind = kind;
    std::copy(msg, msg + len, m.msg.begin());
    m.from = from;
  }
  cv_.notify_one();
  return true;
}

bool HandshakeQueue::Pop(QueuedHandshake* out, std::size_t* waiting) {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return stopped_ || !queue_.empty(); });
  if (stopped_) return false;
  *waiting = queue_.size();
  *out = queue_.front();
  queue_.pop_front();
  return true;
}

void HandshakeQueue::Stop() {
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    queue_.clear();
  }
  cv_.notify_all();
}

bool HandshakeLoad::UnderLoad(std::size_t waiting, std::int64_t now) {
  std::lock_guard lock(mu_);
  if (waiting >= kLoadDepth) {
    ever_ = true;
    under_load_until_ = now + kUnderLoadHold;
  }
  return ever_ && now < under_load_until_;
}

bool HandshakeLoad::Allows(const Endpoint& from, std::int64_t now) {
  std::uint8_t src[18];
  std::size_t n = SourceBytes(from.addr, src);
  // The address alone, without the port.
  n -= 2;
  std::vector<std::uint8_t> key(src, src + n);
  std::lock_guard lock(mu_);
  if (now - buckets_swept_ > kSecond) {
    // A bucket idle for over a second would have earned 20 tokens, past the cap of 5, so
    // forgetting it changes nothing: a fresh one starts full.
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
    // A bucket at 0 asked again 100 ms later has earned 2 tokens.
    b.tokens = std::min(kRateBurst,
                        b.tokens + static_cast<double>(now - b.last) / kSecond * kRatePerSecond);
  }
  b.last = now;
  if (b.tokens < 1) return false;
  b.tokens -= 1;
  return true;
}

}  // namespace talvo::engine
