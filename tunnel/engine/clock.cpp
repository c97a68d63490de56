/*
 * Reads the system's boot-time and wall clocks as 64-bit nanosecond counts, through one stateless
 * object shared by the process.
 */
#include "tunnel/engine/clock.h"

#include <time.h>

#include <chrono>

namespace talvo::engine {

namespace {

class SystemClockImpl : public Clock {
 public:
  std::int64_t Now() override {
    timespec ts{};
    clock_gettime(CLOCK_BOOTTIME, &ts);
    // Widened before multiplying: 2 s and 5 ns give 2'000'000'005.
    return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
  }
  std::int64_t WallNow() override {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  }
};

}  // namespace

Clock* SystemClock() {
  static SystemClockImpl clock;
  return &clock;
}

}  // namespace talvo::engine
