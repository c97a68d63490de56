#include "tunnel/session.h"

#include <sys/socket.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

#include "tunnel/engine/tun_linux.h"
#include "tunnel/routes.h"
#include "tunnel/text.h"

namespace tunnel {
namespace {

using Steady = SessionClock::Steady;
using Wall = SessionClock::Wall;

class SystemClock final : public SessionClock {
 public:
  Steady::time_point now() override { return Steady::now(); }
  Wall::time_point wallNow() override { return Wall::now(); }
  bool waitUntil(Steady::time_point t, Signal& done) override { return done.waitUntil(t); }
};

int64_t unixMillis(Wall::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

platform::IpPrefix hostPrefix(const IpAddr& a) {
  platform::IpPrefix p;
  p.addr = (a.is4in6() ? a.unmap() : a).withoutZone();
  p.bits = p.addr.family == AF_INET ? 32 : 128;
  return p;
}

platform::IpPrefix wholeFamily(int family) {
  platform::IpPrefix p;
  p.addr.family = family;
  return p;
}

// The engine's form of an endpoint's address, in ours.
std::optional<platform::IpAddr> endpointAddress(const engine::Endpoint& e) {
  platform::IpAddr a;
  if (e.addr.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&e.addr);
    a.family = AF_INET;
    std::memcpy(a.bytes.data(), &in->sin_addr, 4);
    return a;
  }
  if (e.addr.ss_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&e.addr);
    a.family = AF_INET6;
    std::memcpy(a.bytes.data(), &in6->sin6_addr, 16);
    static const uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(a.bytes.data(), mapped, 12) == 0) {
      a.family = AF_INET;
      std::memmove(a.bytes.data(), a.bytes.data() + 12, 4);
      std::fill(a.bytes.begin() + 4, a.bytes.end(), 0);
    }
    return a;
  }
  return std::nullopt;
}

// The prefixes that the adapter's routes leave outside the tunnel: the
// endpoint's address, then the excluded prefixes.
std::vector<platform::IpPrefix> exclusions(const Config& cfg,
                                           const std::vector<platform::IpPrefix>& exclude) {
  std::vector<platform::IpPrefix> out;
  out.push_back(hostPrefix(cfg.Endpoint.addr));
  out.insert(out.end(), exclude.begin(), exclude.end());
  return out;
}

// Makes the interface's addresses of one family exactly `want`.
platform::Error setAddresses(platform::Netlink& net, int index, int family,
                             const platform::IpPrefix& want) {
  auto present = net.addresses(family);
  if (!present) return present.error();
  bool have = false;
  for (const auto& a : *present) {
    if (a.index != index || a.prefix.addr.family != family) continue;
    if (a.prefix == want) {
      have = true;
      continue;
    }
    if (auto e = net.removeAddress(index, a.prefix)) return e;
  }
  if (have) return {};
  auto e = net.addAddress(index, want);
  if (e.code == platform::Errc::Exists) return {};
  return e;
}

// Makes the interface's main-table routes of one family exactly `want`,
// each with the given MTU (0: the link's). Only routes on this interface
// are looked at or removed.
platform::Error setRoutes(platform::Netlink& net, int index, int family,
                          const std::vector<platform::IpPrefix>& want, uint32_t mtu = 0) {
  auto present = net.routes(family);
  if (!present) return present.error();
  std::vector<platform::IpPrefix> have;
  for (const auto& r : *present) {
    if (r.index != index || r.dst.addr.family != family) continue;
    if (r.mtu == mtu && std::find(want.begin(), want.end(), r.dst) != want.end()) {
      have.push_back(r.dst);
      continue;
    }
    if (auto e = net.removeRoute(r)) return e;
  }
  for (const auto& dst : want) {
    if (std::find(have.begin(), have.end(), dst) != have.end()) continue;
    platform::Route r;
    r.dst = dst;
    r.index = index;
    r.metric = 0;
    r.mtu = mtu;
    if (auto e = net.addRoute(r)) return e;
  }
  return {};
}

// Whether `to` lies in one of the prefixes that the routes keep outside.
bool reachesOutside(const std::vector<platform::IpPrefix>& kept, const engine::Endpoint& to) {
  auto a = endpointAddress(to);
  if (!a) return false;
  return std::any_of(kept.begin(), kept.end(),
                     [&](const platform::IpPrefix& p) { return contains(p, *a); });
}

std::vector<IpAddr> ipv4Servers(const Config& cfg) {
  std::vector<IpAddr> out;
  for (const auto& a : cfg.DNS) {
    if (a.is4()) out.push_back(a);
  }
  return out;
}

}  // namespace

uint32_t linkMtu(const Config& cfg) {
  return static_cast<uint32_t>(std::max<int64_t>(cfg.MTU, kTunnelMTU6));
}

Config sessionConfig(const Config& cfg) {
  Config out = cfg;
  if (out.Endpoint.addr.is4in6()) out.Endpoint.addr = out.Endpoint.addr.unmap();
  return out;
}

SessionClock& systemSessionClock() {
  static SystemClock clock;
  return clock;
}

std::vector<platform::IpPrefix> adapterRoutes(int family, const Config& cfg,
                                              const std::vector<platform::IpPrefix>& exclude,
                                              const SessionEnv& env) {
  std::vector<platform::IpPrefix> mine;
  for (const auto& p : exclusions(cfg, exclude)) {
    if (p.addr.family == family) mine.push_back(p);
  }
  std::vector<platform::IpPrefix> out;
  for (const auto& p : env.splitExcluding(wholeFamily(family), mine)) {
    if (p.bits == 0) {
      // A second whole-family route would clash with (or replace) the
      // machine's own default route; its halves are more specific and win.
      auto [lo, hi] = halves(p);
      out.push_back(lo);
      out.push_back(hi);
    } else {
      out.push_back(p);
    }
  }
  return out;
}

MaybeError configureAdapter(int index, const Config& cfg,
                            const std::vector<platform::IpPrefix>& exclude, const LogFunc& logf,
                            const SessionEnv& env, AdapterDns* dns) {
  platform::Netlink& net = *env.net;
  const auto routes4 = adapterRoutes(AF_INET, cfg, exclude, env);
  const auto routes6 = adapterRoutes(AF_INET6, cfg, exclude, env);

  platform::IpPrefix addr4{*cfg.Address, 32};
  if (auto e = setAddresses(net, index, AF_INET, addr4)) return errorf("address: %w", e.text);
  // With IPv6 turned off (on the machine or for the adapter) there is no
  // IPv6 to keep from leaving by another way, and the kernel takes no IPv6
  // address or route on the link; the guard stays in the packet path.
  auto ipv6 = net.ipv6Enabled(index);
  if (!ipv6) return errorf("address6: %w", ipv6.error().text);
  platform::IpPrefix addr6{*platform::IpAddr::parse(kTunnelAddress6), kTunnelAddress6Bits};
  if (*ipv6) {
    if (auto e = setAddresses(net, index, AF_INET6, addr6)) return errorf("address6: %w", e.text);
  } else {
    logf("ipv6: off on this machine; the adapter gets no IPv6 address or routes");
  }
  // The link stays at 1280 or more for IPv6; a smaller MTU of the
  // configuration holds for IPv4 through its routes.
  const uint32_t mtu4 =
      static_cast<uint32_t>(cfg.MTU) < linkMtu(cfg) ? static_cast<uint32_t>(cfg.MTU) : 0;
  if (auto e = setRoutes(net, index, AF_INET, routes4, mtu4)) return errorf("routes: %w", e.text);
  if (*ipv6) {
    if (auto e = setRoutes(net, index, AF_INET6, routes6)) return errorf("routes6: %w", e.text);
  }

  // The interface rows: the link's MTU is the configuration's but never
  // below the IPv6 minimum, or the link would lose IPv6 (the IPv4 routes
  // carry a smaller one). IPv6 takes no router advertisements (nor sends
  // solicitations into the tunnel), probes no duplicate addresses and keeps
  // to 1280. The automatic metric has no counterpart here: our routes carry
  // metric 0 themselves.
  if (auto e = net.setMtu(index, linkMtu(cfg))) {
    return errorf("interface: %w", e.text);
  }
  if (*ipv6) {
    if (auto e = net.setIpv6Settings(
            index, {.acceptRouterAdvertisements = false, .dadTransmits = 0, .mtu = kTunnelMTU6})) {
      return errorf("interface: %w", e.text);
    }
  }

  const std::vector<IpAddr> v4 = ipv4Servers(cfg);
  std::vector<platform::IpAddr> servers;
  for (const auto& a : v4) servers.push_back(a.withoutZone());
  // A fresh adapter has no DNS servers: with no IPv4 server there is nothing
  // to set (and the start then fails for want of one).
  if (servers.empty()) return std::nullopt;
  if (!env.dns->available()) {
    // No resolver service to give the servers to: the machine's own DNS,
    // wherever its resolver configuration sends it, goes through the
    // adapter to the tunnel's first server instead.
    auto held = env.redirectDNS(index, *cfg.Address, v4, cfg.Endpoint);
    if (!held) return errorf("dns: %w", held.error());
    if (dns) dns->redirect = std::move(*held);
    logf("dns: no resolver service runs here; the machine's DNS goes to %s through the tunnel",
         v4.front().text());
    return std::nullopt;
  }
  if (auto e = env.dns->setServers(index, servers)) return errorf("dns: %w", e.text);
  if (dns) dns->serversSet = true;
  return std::nullopt;
}

bool roamAllowed(const Config& cfg, const std::vector<platform::IpPrefix>& exclude,
                 const engine::Endpoint& to) {
  return reachesOutside(exclusions(cfg, exclude), to);
}

bool removeDNSModeRules(const LogFunc& logf, const SessionEnv& env) {
  auto out = env.processes->run({env.powershell, "-NoProfile", "-NonInteractive",
                                 "-ExecutionPolicy", "Bypass", "-Command", kRemoveRulesScript},
                                "");
  if (!out) {
    logf("dns mode rules: %v", out.error().text);
    return false;
  }
  if (out->exitCode != 0) {
    std::string why = out->exitCode < 0 ? format("signal: %d", out->signal)
                                        : format("exit status %d", out->exitCode);
    logf("dns mode rules: %v", why);
    return false;
  }
  std::string_view text = trimSpace(out->out);
  int64_t count = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), count);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty() || text[0] == '-') {
    count = 0;
  }
  if (count > 0) logf("dns mode rules removed: %d", count);
  return count > 0;
}

void flushDNSCache(const SessionEnv& env) {
  if (env.dns && env.dns->available()) (void)env.dns->flushCache();
}

Result<std::shared_ptr<Session>> startSession(const Config& given, const GameSpec& game,
                                              const LogFunc& logf,
                                              const std::vector<platform::IpPrefix>& exclude,
                                              std::chrono::seconds grace, std::chrono::seconds wait,
                                              const SessionEnv& env) {
  const Config cfg = sessionConfig(given);
  std::set<std::string> names = env.processNames(game.processes);
  if (names.empty()) return Error{"no_processes"};
  // An interface of the adapter's name that is there already is not ours
  // (a persistent device, another program's): it is never taken over, and
  // the start changes nothing at all, the game DNS rules included. Creating
  // the device refuses it too, should one appear in between.
  if (auto links = env.net->links()) {
    for (const platform::Link& l : *links) {
      if (l.name == kAdapterName) {
        return Error{std::string("adapter: an interface named ") + kAdapterName +
                     " exists already, not made by this session"};
      }
    }
  }

  std::shared_ptr<Session> s(new Session());
  s->cfg_ = cfg;
  s->game_ = game;
  s->names_ = std::move(names);
  s->grace_ = grace;
  s->wait_ = wait;
  s->env_ = env;
  s->logf_ = logf;
  s->startedAt_ = env.clock->now();
  s->startedWall_ = env.clock->wallNow();
  auto fail = [&s](Error e) -> Result<std::shared_ptr<Session>> {
    s->teardown();
    return e;
  };

  s->dnsModeStopped_ = removeDNSModeRules(logf, env);

  auto made = env.createAdapter(kAdapterName, kAdapterGuid, linkMtu(cfg));
  if (!made) {
    const Error& e = made.error();
    bool missing = e.text.find("wintun.dll") != std::string::npos ||
                   e.text.rfind(engine::kTunDriverMissing, 0) == 0;
    return fail(errorf(missing ? "wintun_missing: %w" : "adapter: %w", e));
  }
  s->tun_ = std::move(made->tun);
  s->index_ = made->index;
  if (!made->native) return fail(Error{"adapter: not a Wintun device"});
  // An adapter comes up with its creation; routes need a link that is up.
  if (auto e = env.net->setLinkUp(s->index_, true)) return fail(errorf("adapter: %w", e.text));

  s->guardOwned_ = env.guard(std::move(s->tun_));
  s->guard_ = s->guardOwned_.get();

  engine::Logger logger;
  logger.error = [logf](std::string_view m) { logf("awg: %s", m); };
  engine::DeviceOptions options = env.deviceOptions;
  // The peer may move only to addresses that the routes keep outside the
  // tunnel; anywhere else its packets would loop back into the tunnel.
  options.roam_to = [kept = exclusions(cfg, exclude)](const engine::Endpoint& to) {
    return reachesOutside(kept, to);
  };
  s->dev_ =
      std::make_unique<engine::Device>(std::move(s->guardOwned_), env.makeBind(), logger, options);

  if (auto st = s->dev_->IpcSet(cfg.UAPI()); !st.ok()) {
    return fail(errorf("config: %w", st.message()));
  }
  if (auto st = s->dev_->Up(); !st.ok()) return fail(errorf("up: %w", st.message()));

  if (auto e = configureAdapter(s->index_, cfg, exclude, logf, env, &s->dns_)) {
    return fail(*e);
  }

  std::vector<IpAddr> servers = ipv4Servers(cfg);
  if (servers.empty()) return fail(Error{"config: no IPv4 DNS server"});
  s->blockOn_ = true;  // a failed enable leaves nothing, and disabling then is harmless
  if (auto e = env.enableDNSBlock(servers, cfg.Endpoint)) return fail(errorf("dns_block: %w", *e));

  flushDNSCache(env);
  logf("session up: game=%s processes=%v address=%s endpoint=%s mtu=%d", game.id, game.processes,
       cfg.Address->text(), cfg.Endpoint.str(), cfg.MTU);
  return s;
}

Session::~Session() { teardown(); }

void Session::setStopReason(const std::string& reason) {
  std::lock_guard<std::mutex> lock(mu_);
  stopReason_ = reason;
}

std::string Session::watch() {
  SessionClock& clock = *env_.clock;
  Steady::time_point next = clock.now();
  for (;;) {
    auto scan = env_.runningGame(names_);
    Steady::time_point now = clock.now();
    std::optional<Steady::time_point> seen, gone;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (scan) {
        gamePids_ = *scan;
        if (!gamePids_.empty()) {
          gameSeenAt_ = now;
          gameGoneAt_.reset();
        } else if (gameSeenAt_ && !gameGoneAt_) {
          gameGoneAt_ = now;
        }
      }
      seen = gameSeenAt_;
      gone = gameGoneAt_;
    }
    if (gone && now - *gone >= grace_) return "game_exited";
    if (!seen && now - startedAt_ >= wait_) return "game_not_started";
    // A ticker: the next tick on the period's grid, missed ticks dropped.
    while (next <= now) next += kWatchPeriod;
    if (clock.waitUntil(next, done_)) return "";
  }
}

void Session::teardown() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_) return;
    closed_ = true;
    done_.fire();
  }
  if (blockOn_) {
    env_.disableDNSBlock();
    blockOn_ = false;
  }
  if (dns_.serversSet) (void)env_.dns->revert(index_);
  dns_.redirect.reset();
  if (dev_) {
    dev_->Close();  // closes the guard and the adapter's device: the interface goes
  } else if (guardOwned_) {
    guardOwned_->Close();
  } else if (tun_) {
    tun_->Close();
  }
  flushDNSCache(env_);
}

Status Session::status() {
  Status st;
  st.state = "connecting";
  st.gameId = game_.id;
  st.gameName = game_.name;
  st.address = cfg_.Address ? cfg_.Address->text() : "";
  st.endpoint = cfg_.Endpoint.str();

  if (dev_) {
    // The counters alone: the get text would carry the private key through
    // memory on every poll.
    for (const engine::PeerStats& peer : dev_->Stats()) {
      st.rxBytes += peer.rx_bytes;
      st.txBytes += peer.tx_bytes;
      st.handshakeAt = std::max<int64_t>(st.handshakeAt, peer.last_handshake_sec * 1000);
    }
  }
  SessionClock& clock = *env_.clock;
  if (st.handshakeAt > 0 &&
      unixMillis(clock.wallNow()) - st.handshakeAt <
          std::chrono::duration_cast<std::chrono::milliseconds>(kHandshakeFresh).count()) {
    st.state = "connected";
  }
  st.rejectedIpv6 = guard_ ? guard_->Rejected() : 0;

  Steady::time_point now = clock.now();
  std::lock_guard<std::mutex> lock(mu_);
  st.startedAt = unixMillis(startedWall_);
  st.gamePids = gamePids_;
  st.gameRunning = !gamePids_.empty();
  st.gameSeen = gameSeenAt_.has_value();
  st.dnsModeStopped = dnsModeStopped_;
  std::optional<std::chrono::duration<double>> remaining;
  if (gameGoneAt_) {
    remaining = grace_ - (now - *gameGoneAt_);
  } else if (!gameSeenAt_) {
    remaining = wait_ - (now - startedAt_);
  }
  if (remaining) {
    st.autoStopInSec = std::max<int64_t>(0, static_cast<int64_t>(remaining->count() + 0.5));
  }
  if (closed_) {
    // The counters above may have been read before the teardown began, or
    // while it ran and the device still had its peer: once stopped, a
    // status shows none of them, as the closed device has no peer.
    st.state = "stopped";
    st.stopReason = stopReason_;
    st.rxBytes = 0;
    st.txBytes = 0;
    st.handshakeAt = 0;
  }
  return st;
}

}  // namespace tunnel
