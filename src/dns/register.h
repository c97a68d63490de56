#pragma once

// Registering the connection's public address with the service's account
// (the service sees the address of the request itself), and the network
// watcher that registers again when the machine's IPv4 addresses change
// while game DNS mode is on.

#include <asio/awaitable.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "src/core/app_state.h"
#include "src/dns/env.h"
#include "src/framework/app.h"

namespace talvo::dns {

using core::RegisterResult;

inline constexpr const char* kRegisterEvent = "talvo://register";

// The outcome of POST /panel/ips from its status and data (`at` unset).
RegisterResult map_register_response(int status, const nlohmann::json& data);

// Registers (or answers `login` without a request when there is no session
// cookie), stores the record and announces it. Never fails.
asio::awaitable<RegisterResult> register_current_ip(framework::App& app);

// One adapter address as the adapter query reports it.
struct AdapterAddress {
  std::string adapter;  // the adapter's name
  std::string address;  // the address in its text form
  bool ipv4 = false;
};

// "name=address" for every IPv4 address outside 127.0.0.0/8, sorted by byte
// order, joined by ';'.
std::string network_signature(const std::vector<AdapterAddress>& addresses);

// The machine's adapter addresses through netlink; none when the query
// failed.
std::optional<std::vector<AdapterAddress>> adapter_addresses(platform::Netlink& netlink);

// The watcher's decisions, apart from its sleeps and clock so that they can
// be tested tick by tick.
class NetWatchState {
 public:
  using Clock = std::chrono::steady_clock;
  struct Step {
    bool pause = false;      // sleep the change pause first
    bool register_ = false;  // then register and read the state back
    bool sync = false;       // read the state back
    bool operator==(const Step&) const = default;
  };

  NetWatchState(Clock::time_point start, Timing timing) : last_sync_(start), timing_(timing) {}

  // One tick with the mode on and this signature.
  Step tick(Clock::time_point now, const std::string& signature);
  void registered(Clock::time_point when) { last_register_ = when; }
  void synced(Clock::time_point when) { last_sync_ = when; }
  const std::string& signature() const { return signature_; }

 private:
  std::string signature_;
  std::optional<Clock::time_point> last_register_;
  Clock::time_point last_sync_;
  Timing timing_;
};

// The background task: forever, every tick, while the mode is on.
asio::awaitable<void> watch_network(framework::App& app);

}  // namespace talvo::dns
