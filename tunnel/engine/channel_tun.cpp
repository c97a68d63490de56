/*
 * Carries packets between the engine and a caller in the same process through two queues, with a
 * third for device events, all under one mutex. Inject fills the inbound queue that Read and
 * TryRead drain through TakeInbound, and Write fills the outbound queue that Take drains. Close
 * sets a flag and wakes the waiters; reads, writes and events then fail, while Take still hands
 * out packets queued earlier.
 */
#include "tunnel/engine/channel_tun.h"

#include <cstring>

namespace talvo::engine {

ChannelTun::ChannelTun(int mtu, std::string name) : mtu_(mtu), name_(std::move(name)) {
  // Queued before another thread can wait, so the first WaitEvent on an open device returns at
  // once.
  events_.push_back(TunEvent::kUp);
}

ChannelTun::~ChannelTun() { Close(); }

bool ChannelTun::Inject(std::span<const std::uint8_t> packet) {
  {
    std::lock_guard lock(mu_);
    if (closed_ || inbound_.size() >= kQueueLimit) return false;
    inbound_.emplace_back(packet.begin(), packet.end());
  }
  in_cv_.notify_all();  // a Read and a WaitReadable may both wait
  return true;
}

std::optional<std::vector<std::uint8_t>> ChannelTun::Take(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  if (!out_cv_.wait_for(lock, timeout, [this] { return !outbound_.empty() || closed_; }))
    return std::nullopt;
  if (outbound_.empty()) return std::nullopt;
  std::vector<std::uint8_t> p = std::move(outbound_.front());
  outbound_.pop_front();
  return p;
}

void ChannelTun::SetMTU(int mtu) {
  {
    std::lock_guard lock(mu_);
    mtu_ = mtu;
    events_.push_back(TunEvent::kMtuUpdate);
  }
  event_cv_.notify_all();
}

Status ChannelTun::Close() {
  {
    std::lock_guard lock(mu_);
    // Set under the mutex, so a waiter cannot test its condition, miss the change and then sleep
    // through the notify.
    closed_ = true;
  }
  in_cv_.notify_all();
  out_cv_.notify_all();
  event_cv_.notify_all();
  return {};
}

bool ChannelTun::WaitEvent(TunEvent* event) {
  std::unique_lock lock(mu_);
  event_cv_.wait(lock, [this] { return !events_.empty() || closed_; });
  // Closing wins over queued events: those still waiting are not delivered.
  if (closed_) return false;
  *event = events_.front();
  events_.pop_front();
  return true;
}

Status ChannelTun::MTU(int* mtu) {
  std::lock_guard lock(mu_);
  *mtu = mtu_;
  return {};
}

Status ChannelTun::Name(std::string* name) {
  *name = name_;
  return {};
}

int ChannelTun::TakeInbound(std::span<std::span<std::uint8_t>> bufs, std::span<std::size_t> sizes,
                            std::size_t offset) {
  int n = 0;
  while (!inbound_.empty() && static_cast<std::size_t>(n) < bufs.size()) {
    std::vector<std::uint8_t>& p = inbound_.front();
    // A packet that does not fit uses up no slot: with offset 16, 1500 bytes need a buffer of
    // 1516, and otherwise the next packet tries the same buffer. The result can therefore be 0
    // although the queue held packets.
    if (bufs[n].size() >= offset + p.size()) {
      std::memcpy(bufs[n].data() + offset, p.data(), p.size());
      sizes[n] = p.size();
      ++n;
    }  // too big for the buffer: dropped
    inbound_.pop_front();
  }
  return n;
}

Status ChannelTun::Read(std::span<std::span<std::uint8_t>> bufs, std::span<std::size_t> sizes,
                        std::size_t offset, int* count) {
  *count = 0;
  std::unique_lock lock(mu_);
  in_cv_.wait(lock, [this] { return !inbound_.empty() || closed_; });
  if (closed_) return Status::Error("tun: closed");
  *count = TakeInbound(bufs, sizes, offset);
  return {};
}

Status ChannelTun::TryRead(std::span<std::span<std::uint8_t>> bufs, std::span<std::size_t> sizes,
                           std::size_t offset, int* count) {
  *count = 0;
  std::lock_guard lock(mu_);
  if (closed_) return Status::Error("tun: closed");
  *count = TakeInbound(bufs, sizes, offset);
  return {};
}

bool ChannelTun::WaitReadable() {
  std::unique_lock lock(mu_);
  in_cv_.wait(lock, [this] { return !inbound_.empty() || closed_; });
  // The packet stays queued, so another reader may take it before the caller does.
  return !closed_;
}

Status ChannelTun::Write(std::span<std::span<std::uint8_t>> bufs, std::size_t offset, int* count) {
  *count = 0;
  {
    std::lock_guard lock(mu_);
    if (closed_) return Status::Error("tun: closed");
    for (auto& b : bufs) {
      if (b.size() < offset) continue;
      // A full queue drops the packet but still counts it as written; a buffer shorter than offset
      // is skipped and not counted.
      if (outbound_.size() < kQueueLimit) outbound_.emplace_back(b.begin() + offset, b.end());
      ++*count;
    }
  }
  out_cv_.notify_all();
  return {};
}

}  // namespace talvo::engine
