#include "tunnel/engine/clock.h"

#include <chrono>

namespace talvo::engine {

namespace {

class SystemClockImpl : public Clock {
 public:
  std::int64_t Now() override {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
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
