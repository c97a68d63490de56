#pragma once

// The one game tunnel that a `run` service carries: the adapter with its
// addresses, routes and DNS servers, the engine behind the IPv6 guard, the
// DNS block, and the watch on the game's processes that ends it.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/dns_settings.h"
#include "platform/ip.h"
#include "platform/netlink.h"
#include "platform/nftables.h"
#include "platform/powershell_scripts.h"
#include "platform/processes.h"
#include "tunnel/config.h"
#include "tunnel/engine/bind.h"
#include "tunnel/engine/device.h"
#include "tunnel/engine/tun.h"
#include "tunnel/log.h"
#include "tunnel/result.h"
#include "tunnel/signal.h"
#include "tunnel/status.h"
#include "tunnel/v6guard.h"

namespace tunnel {

namespace platform = talvo::platform;
namespace engine = talvo::engine;

inline constexpr const char* kAdapterName = "talvo";
// The Windows design names the adapter's tunnel type and asks for a fixed
// adapter GUID; a Linux TUN interface has neither, so they are kept only as
// the values a Windows layer would pass.
inline constexpr const char* kTunnelType = "talvo";
inline constexpr const char* kAdapterGuid = "{7A1BE5A0-2E1D-4C3A-9B5E-74616C766F01}";
inline constexpr uint32_t kTunnelMTU6 = 1280;
inline constexpr std::chrono::seconds kWatchPeriod{2};
inline constexpr std::chrono::seconds kHandshakeFresh{180};

struct GameSpec {
  std::string id;
  std::string name;
  std::vector<std::string> processes;
};

// Steady time for the game watch and its countdowns, the wall clock for what
// the status reports; tests drive a fake one.
class SessionClock {
 public:
  using Steady = std::chrono::steady_clock;
  using Wall = std::chrono::system_clock;
  virtual ~SessionClock() = default;
  virtual Steady::time_point now() = 0;
  virtual Wall::time_point wallNow() = 0;
  // Waits until t or until done fires; true when done fired.
  virtual bool waitUntil(Steady::time_point t, Signal& done) = 0;
};
SessionClock& systemSessionClock();

// The adapter's TUN device, as the adapter layer made it.
struct Adapter {
  std::unique_ptr<engine::TunDevice> tun;
  // Whether it is the platform's own adapter device (one that has an
  // interface index to configure), not some other TUN device.
  bool native = false;
  int index = 0;
};

// Everything the session takes from outside: the platform's facilities and
// the neighbouring parts of the service. One bundle, so that tests hand the
// session fakes and fail any step.
struct SessionEnv {
  // Creates the adapter; an error whose text names wintun.dll, or starts
  // with the engine's "tun driver missing", is the driver being absent.
  std::function<Result<Adapter>(const std::string& name, const std::string& guid, int64_t mtu)>
      createAdapter;
  // The engine's UDP bind for the session.
  std::function<std::unique_ptr<engine::Bind>()> makeBind;
  // Options of the engine device (the session adds its roaming rule).
  engine::DeviceOptions deviceOptions;
  platform::Netlink* net = nullptr;
  platform::DnsSettings* dns = nullptr;
  // Runs the PowerShell that removes the game DNS rules.
  platform::Processes* processes = nullptr;
  // The PowerShell program: a fixed path, never looked up.
  std::string powershell;
  SessionClock* clock = nullptr;

  // Split routes: the prefixes that cover base without the excluded ones.
  std::function<std::vector<platform::IpPrefix>(const platform::IpPrefix& base,
                                                const std::vector<platform::IpPrefix>& excluded)>
      splitExcluding;
  // The IPv6 guard around the adapter's device.
  std::function<std::unique_ptr<GuardedTun>(std::unique_ptr<engine::TunDevice>)> guard;
  // Lets DNS leave only towards servers; the tunnel's own endpoint stays
  // reachable whatever its port. disableDNSBlock undoes it (safe when off).
  std::function<MaybeError(const std::vector<IpAddr>& servers, const AddrPort& endpoint)>
      enableDNSBlock;
  std::function<void()> disableDNSBlock;
  // Where no resolver service takes the adapter's DNS servers: sends the
  // machine's own IPv4 DNS through the adapter (its index and IPv4 address)
  // to the first of servers, leaving DNS to any of them, and the endpoint,
  // as they are. It lasts until the handle is dropped or the process ends.
  std::function<Result<std::unique_ptr<platform::OwnedTable>>(int index, const IpAddr& source,
                                                              const std::vector<IpAddr>& servers,
                                                              const AddrPort& endpoint)>
      redirectDNS;
  // The game's usable executable names, and the ids of the processes that
  // carry one of them (ascending), or an error when the list cannot be had.
  std::function<std::set<std::string>(const std::vector<std::string>&)> processNames;
  std::function<Result<std::vector<uint32_t>>(const std::set<std::string>&)> runningGame;
};

// What the adapter's DNS servers left for the teardown: the servers given
// to the resolver service, or the redirect that stands in for them.
struct AdapterDns {
  bool serversSet = false;
  std::unique_ptr<platform::OwnedTable> redirect;
};

class Session {
 public:
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Follows the game's processes until the session should end: gives
  // "game_exited" or "game_not_started", or "" once torn down otherwise.
  std::string watch();
  // Takes the session down; every later call does nothing. Safe against a
  // concurrent status.
  void teardown();
  Status status();
  // Recorded by the control server before it tears the session down.
  void setStopReason(const std::string& reason);

  // The session's lock (guards the game-watch fields, the stop reason and
  // the closed flag); taken after the control server's when both are held.
  std::mutex& lock() { return mu_; }

 private:
  friend Result<std::shared_ptr<Session>> startSession(const Config&, const GameSpec&,
                                                       const LogFunc&,
                                                       const std::vector<platform::IpPrefix>&,
                                                       std::chrono::seconds, std::chrono::seconds,
                                                       const SessionEnv&);
  Session() = default;

  Config cfg_;
  GameSpec game_;
  std::set<std::string> names_;
  std::chrono::seconds grace_{0};
  std::chrono::seconds wait_{0};
  SessionEnv env_;
  LogFunc logf_;

  // Set before the record is shared, read only afterwards; the chain owns
  // itself as it grows: tun, then the guard around it, then the device.
  std::unique_ptr<engine::TunDevice> tun_;
  std::unique_ptr<GuardedTun> guardOwned_;
  GuardedTun* guard_ = nullptr;
  std::unique_ptr<engine::Device> dev_;
  int index_ = 0;
  AdapterDns dns_;
  bool blockOn_ = false;
  bool dnsModeStopped_ = false;

  std::mutex mu_;
  SessionClock::Steady::time_point startedAt_;
  SessionClock::Wall::time_point startedWall_;
  std::vector<uint32_t> gamePids_;
  std::optional<SessionClock::Steady::time_point> gameSeenAt_;
  std::optional<SessionClock::Steady::time_point> gameGoneAt_;
  std::string stopReason_;
  bool closed_ = false;
  Signal done_;
};

// Sets the session up; on any failure everything it had set up is undone
// and the error's text begins with its error word ("adapter: ...").
Result<std::shared_ptr<Session>> startSession(const Config& cfg, const GameSpec& game,
                                              const LogFunc& logf,
                                              const std::vector<platform::IpPrefix>& exclude,
                                              std::chrono::seconds grace, std::chrono::seconds wait,
                                              const SessionEnv& env);

// Addresses, routes, interface settings and DNS servers of the adapter.
MaybeError configureAdapter(int index, const Config& cfg,
                            const std::vector<platform::IpPrefix>& exclude, const LogFunc& logf,
                            const SessionEnv& env, AdapterDns* dns);

// The link MTU of the adapter: the configuration's, but never below the
// IPv6 minimum, or the kernel would take IPv6 off the link. A smaller
// configured MTU goes on the IPv4 routes instead.
uint32_t linkMtu(const Config& cfg);

// The configuration as a session uses it: an endpoint written as an
// IPv4-mapped IPv6 address is its IPv4 address, for the routes, the
// engine's socket and the DNS block alike.
Config sessionConfig(const Config& cfg);

// The routes of the adapter, IPv4 and IPv6: the whole of each family
// without the endpoint and the excluded prefixes, a whole family as its two
// halves (so that no route replaces another interface's default).
std::vector<platform::IpPrefix> adapterRoutes(int family, const Config& cfg,
                                              const std::vector<platform::IpPrefix>& exclude,
                                              const SessionEnv& env);

// Whether the engine may move the session's peer to `to`: only to an
// address that the adapter's routes keep outside the tunnel (the endpoint's
// own, or an excluded prefix); anywhere else its packets would loop back
// into the tunnel.
bool roamAllowed(const Config& cfg, const std::vector<platform::IpPrefix>& exclude,
                 const engine::Endpoint& to);

// Removes the desktop program's game DNS rules; true when it removed any.
bool removeDNSModeRules(const LogFunc& logf, const SessionEnv& env);
void flushDNSCache(const SessionEnv& env);

// The script that removes the rules tagged with the desktop program's comment
// and prints how many there were.
inline const std::string kRemoveRulesScript = std::string(platform::ps_script::kServiceRemove) +
                                              "'" + std::string(platform::ps_script::kRuleTag) +
                                              "'" +
                                              std::string(platform::ps_script::kServiceRemoveEnd);

}  // namespace tunnel
