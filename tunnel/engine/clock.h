#pragma once

// Time as the engine sees it: a monotonic clock for timers and key ages, and
// the wall clock for handshake timestamps and the last-handshake time. Tests
// drive the engine with FakeClock.
//
// The monotonic clock counts the time the machine spends asleep: the server
// ages its keys while we are suspended, so after a wake our keys must be as
// old as its are, and the first packet must start a new handshake rather
// than go out on keys the server dropped long ago.

#include <atomic>
#include <cstdint>

namespace talvo::engine {

class Clock {
 public:
  virtual ~Clock() = default;
  // Monotonic nanoseconds, time asleep included.
  virtual std::int64_t Now() = 0;
  // Nanoseconds since 1970.
  virtual std::int64_t WallNow() = 0;
};

// The process's clocks: the boot-time clock (CLOCK_BOOTTIME, which goes on
// while the machine is suspended, unlike steady_clock) and system_clock.
Clock* SystemClock();

class FakeClock : public Clock {
 public:
  std::int64_t Now() override { return mono_.load(); }
  std::int64_t WallNow() override { return wall_.load(); }
  void Advance(std::int64_t ns) {
    mono_ += ns;
    wall_ += ns;
  }

 private:
  std::atomic<std::int64_t> mono_{1'000'000'000'000};
  std::atomic<std::int64_t> wall_{1'800'000'000'000'000'000};
};

}  // namespace talvo::engine
