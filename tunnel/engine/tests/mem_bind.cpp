/*
 * Passes datagrams between binds inside one process. Send hands each buffer to Deliver, which logs
 * it, asks the tap, looks up the target by port and pushes it to that bind's queue; Receive or
 * TryReceive then copies it out. The network's mutex guards the port map, tap and log, and each
 * bind's own mutex guards its queue and closed flag. Where both are held, the network's is taken
 * first. Binds keep the network alive through a shared pointer, while the port map holds raw
 * pointers that Close removes.
 */
#include "tunnel/engine/tests/mem_bind.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

namespace talvo::engine::testing {

class MemNetwork::MemBind : public Bind {
 public:
  explicit MemBind(std::shared_ptr<MemNetwork> net) : net_(std::move(net)) {}
  ~MemBind() override { Close(); }

  Status Open(std::uint16_t port, std::uint16_t* actual) override {
    std::lock_guard nlock(net_->mu_);
    // Port 0 asks for a free one: with 40000 already open, the loop steps to 40001, and the next
    // search starts at 40002.
    if (port == 0) {
      while (net_->open_.count(net_->next_port_)) ++net_->next_port_;
      port = net_->next_port_++;
    }
    if (net_->open_.count(port)) return Status::Error("address already in use");
    net_->open_[port] = this;
    std::lock_guard lock(mu_);
    port_ = port;
    closed_ = false;
    *actual = port;
    return Status();
  }

  Status Close() override {
    {
      // Leaving the map comes first. Deliver and Replay push while holding this lock, so once it
      // is released no push can still reach this bind, and the destructor may go on.
      std::lock_guard nlock(net_->mu_);
      auto it = net_->open_.find(port_);
      // The entry may belong to another bind that opened the port after this one closed, for
      // instance when the destructor closes a second time.
      if (it != net_->open_.end() && it->second == this) net_->open_.erase(it);
    }
    std::lock_guard lock(mu_);
    closed_ = true;
    queue_.clear();
    // Blocked Receive and WaitReadable calls must see closed_ and return.
    cv_.notify_all();
    return Status();
  }

  int BatchSize() override { return 32; }
  Status SetMark(std::uint32_t) override { return Status(); }

  Status Receive(std::span<std::span<std::uint8_t>> bufs, std::span<std::size_t> sizes,
                 std::span<Endpoint> from, int* count) override {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return closed_ || !queue_.empty(); });
    if (closed_) return Status::Error("bind closed");
    *count = Take(bufs, sizes, from);
    if (*count > 0) cv_.notify_all();  // a WaitEmpty may wait
    return Status();
  }

  bool CanTryReceive() override { return true; }

  Status TryReceive(std::span<std::span<std::uint8_t>> bufs, std::span<std::size_t> sizes,
                    std::span<Endpoint> from, int* count) override {
    std::lock_guard lock(mu_);
    *count = 0;
    // A closed bind is an error, while an open one with nothing queued gives success and a count
    // of 0.
    if (closed_) return Status::Error("bind closed");
    *count = Take(bufs, sizes, from);
    if (*count > 0) cv_.notify_all();  // a WaitEmpty may wait
    return Status();
  }

  bool WaitReadable() override {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return closed_ || !queue_.empty(); });
    // The datagram stays queued; true only says that there is something to take.
    return !closed_;
  }

  Status Send(std::span<const std::span<const std::uint8_t>> bufs, const Endpoint& to) override {
    std::uint16_t from;
    {
      std::lock_guard lock(mu_);
      if (closed_) return Status::Error("bind closed");
      // The port is copied so that the lock is free before Deliver, which locks the target bind.
      // That may be this same bind when it sends to its own port.
      from = port_;
    }
    const auto* sin = reinterpret_cast<const sockaddr_in*>(&to.addr);
    for (const auto& b : bufs) {
      // Only the port of the destination counts. A datagram that is dropped or finds no open port
      // still leaves Send successful, as with UDP.
      net_->Deliver(
          Datagram{from, ntohs(sin->sin_port), std::vector<std::uint8_t>(b.begin(), b.end())});
    }
    return Status();
  }

  void WaitEmpty(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, timeout, [&] { return closed_ || queue_.empty(); });
  }

  void Push(Datagram d) {
    std::lock_guard lock(mu_);
    // A full queue drops silently. The test lets a push through at 4096, so at most 4097 datagrams
    // are held.
    if (closed_ || queue_.size() > 4096) return;
    queue_.push_back(std::move(d));
    cv_.notify_all();  // a Receive and a WaitReadable may both wait
  }

 private:
  // Moves queued datagrams into bufs (mu_ held).
  int Take(std::span<std::span<std::uint8_t>> bufs, std::span<std::size_t> sizes,
           std::span<Endpoint> from) {
    int n = 0;
    while (!queue_.empty() && static_cast<std::size_t>(n) < bufs.size()) {
      Datagram& d = queue_.front();
      const std::size_t i = static_cast<std::size_t>(n);
      // A datagram longer than its buffer is cut: 1500 bytes into a buffer of 1400 give size 1400,
      // and the rest is lost.
      const std::size_t len = std::min(d.data.size(), bufs[i].size());
      // An empty vector may give a null pointer, which memcpy must not get even for length 0.
      if (len != 0) std::memcpy(bufs[i].data(), d.data.data(), len);
      sizes[i] = len;
      from[i] = Loopback(d.from_port);
      queue_.pop_front();
      ++n;
    }
    return n;
  }

  std::shared_ptr<MemNetwork> net_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Datagram> queue_;
  std::uint16_t port_ = 0;
  bool closed_ = true;
};

Endpoint MemNetwork::Loopback(std::uint16_t port) {
  Endpoint e;
  auto* sin = reinterpret_cast<sockaddr_in*>(&e.addr);
  sin->sin_family = AF_INET;
  sin->sin_port = htons(port);
  sin->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  e.len = sizeof(sockaddr_in);
  return e;
}

// The network must already be owned by a shared_ptr, or shared_from_this throws.
std::unique_ptr<Bind> MemNetwork::NewBind() {
  return std::make_unique<MemBind>(shared_from_this());
}

void MemNetwork::SetTap(Tap tap) {
  std::lock_guard lock(mu_);
  tap_ = std::move(tap);
}

std::vector<Datagram> MemNetwork::Log() {
  std::lock_guard lock(mu_);
  return log_;
}

void MemNetwork::ClearLog() {
  std::lock_guard lock(mu_);
  log_.clear();
}

void MemNetwork::Replay(const Datagram& d) {
  std::lock_guard lock(mu_);
  auto it = open_.find(d.to_port);
  if (it != open_.end()) it->second->Push(d);
}

void MemNetwork::WaitDrained(std::uint16_t port, std::chrono::milliseconds timeout) {
  MemBind* bind = nullptr;
  {
    std::lock_guard lock(mu_);
    auto it = open_.find(port);
    if (it == open_.end()) return;
    bind = it->second;
  }
  // Not under the network lock: the receiver may be sending meanwhile.
  bind->WaitEmpty(timeout);
}

void MemNetwork::Deliver(Datagram d) {
  MemBind* target = nullptr;
  {
    std::lock_guard lock(mu_);
    // Logging comes before the tap, so the log also holds datagrams that the tap drops.
    log_.push_back(d);
    // The tap runs under mu_, so it must not call Log, Replay or other methods that lock the
    // network.
    if (tap_ && !tap_(d)) return;
    auto it = open_.find(d.to_port);
    if (it == open_.end()) return;
    target = it->second;
    // Push under the network lock so that the bind cannot close and go away meanwhile.
    target->Push(std::move(d));
  }
}

}  // namespace talvo::engine::testing
