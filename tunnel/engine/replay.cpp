/*
 * Remembers received counters as bits in a ring of words indexed by counter / 64. Check only reads
 * the ring, while Accept repeats its tests, moves the window forward and sets the bit.
 */
#include "tunnel/engine/replay.h"

namespace talvo::engine {

bool ReplayWindow::Check(std::uint64_t counter) const {
  if (counter > highest_) return true;
  if (highest_ - counter > kWindow) return false;
  const std::uint64_t bit = std::uint64_t{1} << (counter & 63);
  return (bits_[(counter >> 6) % kWords] & bit) == 0;
}

bool ReplayWindow::Accept(std::uint64_t counter) {
  const std::uint64_t index = counter >> 6;
  if (counter > highest_) {
    const std::uint64_t current = highest_ >> 6;
    std::uint64_t diff = index - current;
    if (diff > kWords) diff = kWords;
    // Words entered anew are cleared, or stale bits would reject fresh counters: 60 to 130 clears
    // words 1 and 2.
    for (std::uint64_t i = 1; i <= diff; ++i) bits_[(current + i) % kWords] = 0;
    highest_ = counter;
  } else if (highest_ - counter > kWindow) {
    return false;
  }
  const std::uint64_t bit = std::uint64_t{1} << (counter & 63);
  std::uint64_t& word = bits_[index % kWords];
  if (word & bit) return false;
  word |= bit;
  return true;
}

void ReplayWindow::Reset() {
  highest_ = 0;
  bits_.fill(0);
}

}  // namespace talvo::engine
