/*
 * Stands in for everything a tunnel session asks of the system. A test sets flags and faults on
 * one FakePlatform, passes its env() to the session, and afterwards reads what happened from the
 * same object. The functions in the env point back into that object, which must therefore outlive
 * both the env and the session. Making an adapter adds a link to the fake netlink, and closing its
 * device removes that link again; time passes only through the fake clock.
 */
#pragma once

// A whole platform for the tunnel session in memory: adapters whose closing
// takes their addresses and routes with them (as the kernel does), rtnetlink
// and DNS settings that record every call and fail any one on demand, a DNS
// block, a process scan and a clock that the test drives.

#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/testing/fake_dns_settings.h"
#include "platform/testing/fake_netlink.h"
#include "platform/testing/fake_processes.h"
#include "platform/testing/faults.h"
#include "tunnel/engine/channel_tun.h"
#include "tunnel/engine/tests/mem_bind.h"
#include "tunnel/session.h"
#include "tunnel/tests/fake_guard.h"

namespace tunnel::testing {

namespace pt = talvo::platform::testing;

inline platform::Error sysErr(int e, const char* what) {
  return platform::Error::fromErrno(e, what);
}

// What the tests read back from the shared fakes.
inline std::vector<std::string> addressesOf(pt::FakeNetlink& net, int index) {
  std::vector<std::string> out;
  for (const auto& a : net.addressTable()) {
    if (a.index == index) out.push_back(a.prefix.text());
  }
  return out;
}
// Takes AF_INET or AF_INET6 as family, since the table holds the routes of both.
inline std::vector<std::string> routesOf(pt::FakeNetlink& net, int index, int family) {
  std::vector<std::string> out;
  for (const auto& r : net.routeTable()) {
    if (r.index == index && r.dst.addr.family == family) out.push_back(r.dst.text());
  }
  return out;
}
// Joins the servers with single spaces. A link without settings and one with an empty list both
// give an empty string.
inline std::string serversOf(pt::FakeDnsSettings& dns, int index) {
  auto links = dns.links();
  std::string out;
  if (!links.count(index)) return out;
  for (const auto& a : links[index]) out += (out.empty() ? "" : " ") + a.text();
  return out;
}
// Returns a copy, or nothing once the link is gone, as after its FakeTun was closed.
inline std::optional<platform::Link> linkOf(pt::FakeNetlink& net, int index) {
  for (const auto& l : net.linkTable()) {
    if (l.index == index) return l;
  }
  return std::nullopt;
}

// The adapter's device: a channel device that tells when it is closed.
class FakeTun final : public engine::TunDevice {
 public:
  FakeTun(std::function<void()> onClose) : onClose_(std::move(onClose)) {}
  engine::ChannelTun& inner() { return inner_; }
  int BatchSize() override { return inner_.BatchSize(); }
  // The exchange lets onClose_ run once only, even if two threads close the device at the same
  // time. It runs before the inner device closes, and later calls go straight to the inner Close.
  engine::Status Close() override {
    if (!closed_.exchange(true) && onClose_) onClose_();
    return inner_.Close();
  }
  bool WaitEvent(engine::TunEvent* e) override { return inner_.WaitEvent(e); }
  // There is no descriptor behind this device; packets pass through the channel in memory.
  int File() override { return -1; }
  engine::Status MTU(int* mtu) override { return inner_.MTU(mtu); }
  engine::Status Name(std::string* name) override { return inner_.Name(name); }
  engine::Status Read(std::span<std::span<uint8_t>> bufs, std::span<size_t> sizes, size_t offset,
                      int* count) override {
    return inner_.Read(bufs, sizes, offset, count);
  }
  engine::Status Write(std::span<std::span<uint8_t>> bufs, size_t offset, int* count) override {
    return inner_.Write(bufs, offset, count);
  }

 private:
  // Fixed values: the name and MTU asked of createAdapter go to the link in the fake netlink, not
  // to this device.
  engine::ChannelTun inner_{1280, "talvo"};
  std::atomic<bool> closed_{false};
  std::function<void()> onClose_;
};

// A bind that cannot open.
class DeadBind final : public engine::Bind {
 public:
  engine::Status Open(uint16_t, uint16_t*) override {
    return engine::Status::Error("address already in use");
  }
  engine::Status Close() override { return {}; }
  int BatchSize() override { return 1; }
  engine::Status SetMark(uint32_t) override { return {}; }
  engine::Status Receive(std::span<std::span<uint8_t>>, std::span<size_t>,
                         std::span<engine::Endpoint>, int*) override {
    // Receive fails at once instead of reporting zero packets.
    return engine::Status::Error("closed");
  }
  engine::Status Send(std::span<const std::span<const uint8_t>>, const engine::Endpoint&) override {
    return {};
  }
};

// Time that moves only when the test (or a waiting watch) moves it.
class FakeClock final : public SessionClock {
 public:
  // The lock is needed because the session may read the time from one thread while the test moves
  // it from another.
  Steady::time_point now() override {
    std::lock_guard<std::mutex> lock(mu_);
    return now_;
  }
  Wall::time_point wallNow() override {
    std::lock_guard<std::mutex> lock(mu_);
    return wall_;
  }
  // A watch that waits jumps straight to its next tick.
  bool waitUntil(Steady::time_point t, Signal& done) override {
    // True means that done had fired; then time stands still and no wait is recorded. Otherwise
    // the call returns false without blocking, so a loop around it runs through its ticks as fast
    // as it can.
    if (done.fired()) return true;
    std::lock_guard<std::mutex> lock(mu_);
    // A deadline already past leaves the clock alone, so time never runs backwards here, but the
    // wait is still recorded.
    if (t > now_) {
      // The step has to be taken from now_ before now_ is overwritten.
      wall_ += t - now_;
      now_ = t;
    }
    waits_.push_back(now_);
    return false;
  }
  // Moves both clocks together, without recording a wait.
  void advance(std::chrono::milliseconds d) {
    std::lock_guard<std::mutex> lock(mu_);
    now_ += d;
    wall_ += d;
  }
  // Moves the wall clock alone, as when someone sets the computer's time; elapsed() and waits() do
  // not change.
  void setWall(Wall::time_point t) {
    std::lock_guard<std::mutex> lock(mu_);
    wall_ = t;
  }
  // Seconds since the clock's start, of each time a wait ended.
  std::vector<double> waits() {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<double> out;
    for (auto t : waits_) out.push_back(std::chrono::duration<double>(t - start_).count());
    return out;
  }
  double elapsed() {
    std::lock_guard<std::mutex> lock(mu_);
    return std::chrono::duration<double>(now_ - start_).count();
  }

 private:
  std::mutex mu_;
  // Must stay declared above now_, which is initialised from it.
  Steady::time_point start_ = Steady::time_point(std::chrono::hours(1000));
  Steady::time_point now_ = start_;
  Wall::time_point wall_ = Wall::time_point(std::chrono::seconds(1'800'000'000));
  std::vector<Steady::time_point> waits_;
};

// The neighbours' pure parts, as small as the tests need them.
inline std::vector<platform::IpPrefix> splitForTests(const platform::IpPrefix& base,
                                                     const std::vector<platform::IpPrefix>& ex) {
  // True when the two agree in the first outer.bits bits, so a prefix also covers itself. Bits
  // count from the top of each byte: bit 9 is mask 0x40 in byte 1.
  auto covers = [](const platform::IpPrefix& outer, const platform::IpPrefix& inner) {
    if (outer.addr.family != inner.addr.family || outer.bits > inner.bits) return false;
    for (int b = 0; b < outer.bits; ++b) {
      uint8_t m = static_cast<uint8_t>(0x80 >> (b % 8));
      if ((outer.addr.bytes[b / 8] & m) != (inner.addr.bytes[b / 8] & m)) return false;
    }
    return true;
  };
  // A std::function rather than auto, because the lambda calls itself by name.
  std::function<void(const platform::IpPrefix&, const platform::IpPrefix&,
                     std::vector<platform::IpPrefix>&)>
      subtract = [&](const platform::IpPrefix& p, const platform::IpPrefix& e,
                     std::vector<platform::IpPrefix>& out) {
        // Prefixes either nest or lie apart, so three cases are enough: apart keeps p, e around p
        // drops it, and e strictly inside p halves it.
        if (!covers(p, e) && !covers(e, p)) {
          out.push_back(p);
          return;
        }
        if (covers(e, p)) return;
        platform::IpPrefix lo = p, hi = p;
        lo.bits = hi.bits = p.bits + 1;
        hi.addr.bytes[p.bits / 8] |= static_cast<uint8_t>(0x80 >> (p.bits % 8));
        // Lower half first, which keeps the output in ascending order.
        subtract(lo, e, out);
        subtract(hi, e, out);
      };
  std::vector<platform::IpPrefix> work{base};
  // Each exclusion is cut out of every piece the earlier ones left, so their overlaps do no harm,
  // and once nothing is left it stays that way.
  for (const auto& e : ex) {
    if (e.addr.family != base.addr.family) continue;
    std::vector<platform::IpPrefix> next;
    for (const auto& p : work) subtract(p, e, next);
    work = next;
  }
  return work;
}

inline std::set<std::string> namesForTests(const std::vector<std::string>& list) {
  std::set<std::string> out;
  for (const auto& n : list) {
    // Needs at least one character before ".exe" and refuses anything with a path or drive in it.
    // Nothing is trimmed or put in lower case, so tests must give names as they should come out.
    if (n.size() > 4 && n.ends_with(".exe") && n.find_first_of("\\/:") == std::string::npos)
      out.insert(n);
  }
  return out;
}

// A table that tells when its holder lets go of it.
class Held final : public platform::OwnedTable {
 public:
  explicit Held(std::atomic<bool>* on) : on_(on) {}
  // Only clears the flag; whoever makes the object sets it. The flag is not owned and must outlive
  // the object.
  ~Held() override { *on_ = false; }

 private:
  std::atomic<bool>* on_;
};

// Everything together, wired into one SessionEnv.
struct FakePlatform {
  pt::FakeNetlink net;
  pt::FakeDnsSettings dns;
  pt::FakeProcesses processes;
  FakeClock clock;
  std::shared_ptr<engine::testing::MemNetwork> udp =
      std::make_shared<engine::testing::MemNetwork>();
  // The quoted words here and below are the names to give when setting a fault; env() asks for
  // them under the same names.
  pt::Faults adapterFaults;  // "create"
  bool native = true;
  // Read when the adapter is made, so set it before the session starts.
  bool ipv6Off = false;  // IPv6 turned off for the adapter once it is made
  bool deadBind = false;
  std::atomic<bool> tunClosed{false};
  std::atomic<int> index{0};  // the adapter's, once made
  std::atomic<int> tunsMade{0};
  // Points into the device that the session owns and is not cleared when that goes; each new
  // adapter replaces it.
  engine::ChannelTun* channel = nullptr;  // the adapter's traffic, while the session lives
  std::atomic<uint64_t> rejected{0};
  pt::Faults blockFaults;  // "enable", "disable"
  std::atomic<bool> blockOn{false};
  std::vector<std::string> blockServers;
  pt::Faults redirectFaults;  // "redirect"
  std::atomic<bool> redirectOn{false};
  std::string redirect;  // "<index> <source> <servers> <endpoint>" of the last one
  // Guards scan, so that a test can replace the function while a watch is running.
  std::mutex scanMu;
  std::function<Result<std::vector<uint32_t>>(double elapsed)> scan;  // by fake time
  std::atomic<int> scans{0};

  SessionEnv env() {
    SessionEnv e;
    e.createAdapter = [this](const std::string& name, const std::string&,
                             int64_t mtu) -> Result<Adapter> {
      // Asked before anything is made, so a failed creation leaves no link behind and tunsMade
      // does not count it.
      if (auto err = adapterFaults.hit("create", name)) return Error{err.text, err.sys};
      platform::Link link;
      link.name = name;
      link.kind = "tun";
      link.mtu = static_cast<uint32_t>(mtu);
      const int ix = net.addLink(link);
      if (ipv6Off) net.setIpv6Off(ix, true);
      index = ix;
      // As the kernel does: the interface goes with its device.
      auto tun = std::make_unique<FakeTun>([this, ix] {
        tunClosed = true;
        net.removeLink(ix);
      });
      channel = &tun->inner();
      ++tunsMade;
      Adapter a;
      a.tun = std::move(tun);
      a.native = native;
      a.index = ix;
      return a;
    };
    e.makeBind = [this]() -> std::unique_ptr<engine::Bind> {
      // Looked up on each call, so a test can change deadBind between two binds.
      if (deadBind) return std::make_unique<DeadBind>();
      return udp->NewBind();
    };
    e.deviceOptions.crypto_workers = 0;
    e.net = &net;
    e.dns = &dns;
    e.processes = &processes;
    e.powershell = "/opt/talvo/powershell";
    e.clock = &clock;
    e.splitExcluding = splitForTests;
    e.guard = [this](std::unique_ptr<engine::TunDevice> inner) -> std::unique_ptr<GuardedTun> {
      return std::make_unique<FakeGuard>(std::move(inner), &rejected);
    };
    e.enableDNSBlock = [this](const std::vector<IpAddr>& servers, const AddrPort&) -> MaybeError {
      // A failed enable leaves blockOn and blockServers as they were.
      if (auto err = blockFaults.hit("enable")) return Error{err.text, err.sys};
      blockServers.clear();
      for (const auto& s : servers) blockServers.push_back(s.text());
      blockOn = true;
      return std::nullopt;
    };
    e.disableDNSBlock = [this] {
      // The result is dropped because this function has no way to report a failure; the block goes
      // off either way.
      blockFaults.hit("disable");
      blockOn = false;
    };
    e.redirectDNS = [this](
                        int index, const IpAddr& source, const std::vector<IpAddr>& servers,
                        const AddrPort& endpoint) -> Result<std::unique_ptr<platform::OwnedTable>> {
      if (auto err = redirectFaults.hit("redirect")) return Error{err.text, err.sys};
      redirect = std::to_string(index) + " " + source.text();
      for (const auto& a : servers) redirect += " " + a.text();
      redirect += " " + endpoint.str();
      redirectOn = true;
      // The caller owns the table, and destroying it sets redirectOn back to false.
      return std::unique_ptr<platform::OwnedTable>(new Held(&redirectOn));
    };
    e.processNames = namesForTests;
    e.runningGame = [this](const std::set<std::string>&) -> Result<std::vector<uint32_t>> {
      // Counted before the lock and even when no scan is set, so scans tells how often the session
      // looked.
      ++scans;
      std::lock_guard<std::mutex> lock(scanMu);
      if (!scan) return std::vector<uint32_t>{};
      // Runs with scanMu held, so the function must not replace scan itself. The names are
      // ignored: the answer depends on the fake time alone, which lets a test start and end a game
      // at chosen seconds.
      return scan(clock.elapsed());
    };
    return e;
  }
};

}  // namespace tunnel::testing
