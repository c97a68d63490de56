#pragma once

// The self-test: a server and a client engine in one process over channel
// TUN devices and UDP on loopback, with random obfuscation parameters, the
// client behind the IPv6 guard. Needs no adapter, no root, no network.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "tunnel/result.h"
#include "tunnel/session.h"

namespace tunnel {

// The client's tunnel address and the two far hosts of the probes
// (documentation addresses: the packets never leave the process).
inline constexpr const char* kSelftestAddress = "10.77.0.2";
inline constexpr const char* kSelftestRemote4 = "192.0.2.1";
inline constexpr const char* kSelftestRemote6 = "2001:db8::1";

struct SelftestOptions {
  // The IPv6 guard around the client's device.
  std::function<std::unique_ptr<GuardedTun>(std::unique_ptr<engine::TunDevice>)> guard;
  // The generator's seed; none: the current time.
  std::optional<uint64_t> seed;
  // Changes the server's parameters before they are applied (tests break
  // the handshake with it).
  std::function<void(std::map<std::string, int64_t>&)> tamperServer;
};

// The nine drawn parameters, by name.
std::map<std::string, int64_t> drawParams(uint64_t seed);

// A duration as the progress lines show it: rounded to 1 ms, "87ms" below a
// second, else seconds with the needed decimals ("1.234s", "1.2s", "2s").
std::string durationText(std::chrono::nanoseconds d);

// Runs the test, writing progress lines to out; the first failure is the error.
MaybeError selftest(const std::function<void(std::string_view)>& out, const SelftestOptions& opts);

}  // namespace tunnel
