#pragma once

// Whether the machine lately had no core to spare for polling after
// activity, and how often it came to that. Read and written by the packet
// threads without a lock; relaxed, as it orders no other memory.

#include <atomic>
#include <cstdint>

namespace talvo::engine {

class Contention {
 public:
  // Whether polling is off at this time (steady clock, ns).
  bool Active(std::int64_t now_ns) const { return until_.load(std::memory_order_relaxed) > now_ns; }
  // Polling is off until this time.
  void HoldUntil(std::int64_t until_ns) { until_.store(until_ns, std::memory_order_relaxed); }
  // A spell began (the thread had seen none).
  void CountSpell() { spells_.fetch_add(1, std::memory_order_relaxed); }
  std::uint64_t Spells() const { return spells_.load(); }

 private:
  std::atomic<std::int64_t> until_{0};  // 0 when polling
  std::atomic<std::uint64_t> spells_{0};
};

}  // namespace talvo::engine
