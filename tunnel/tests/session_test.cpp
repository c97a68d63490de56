/*
 * Runs startSession and the Session it returns against FakePlatform, whose network tables, DNS,
 * process runs and clock live in memory, so a test can read back what the session changed. The
 * SessionTest fixture builds the tunnel's config text from fresh key pairs, starts the session,
 * and can put an engine device on the same in-memory UDP network to act as the server. Most checks
 * follow one path: set-up steps, status while running, the watch over the game's processes, then
 * teardown, which must leave the tables empty. Tests that need their own hooks take env() from the
 * fake, replace single functions and call startSession directly. Time in the watch tests is the
 * fake clock's, so minutes of waiting pass at once.
 */
#include "tunnel/session.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <filesystem>
#include <thread>

#include "platform/process_list.h"
#include "platform/spawn.h"
#include "platform/testing/fake_process_list.h"
#include "tunnel/control.h"
#include "tunnel/detect.h"
#include "tunnel/engine/device_impl.h"
#include "tunnel/engine/icmp.h"
#include "tunnel/keys.h"
#include "tunnel/tests/session_fakes.h"
#include "tunnel/tests/test_dir.h"

namespace tunnel {
namespace {

using namespace std::chrono_literals;
using testing::addressesOf;
using testing::FakePlatform;
using testing::linkOf;
using testing::routesOf;
using testing::serversOf;
using testing::sysErr;

// Collects log lines for the tests to search. The mutex is there because lines can come from a
// thread other than the test's, for example when a teardown runs on its own thread.
class Lines : public LogFunc::Sink {
 public:
  void line(std::string_view m) override {
    std::lock_guard<std::mutex> lock(mu);
    lines.emplace_back(m);
  }
  // Returns a copy, so the caller can walk the lines without holding the lock while more are being
  // added.
  std::vector<std::string> all() {
    std::lock_guard<std::mutex> lock(mu);
    return lines;
  }
  // Matches a whole line exactly, not a part of one. It locks through all() and must not take mu
  // itself, as std::mutex cannot be locked twice by one thread.
  bool has(const std::string& l) {
    auto a = all();
    return std::find(a.begin(), a.end(), l) != a.end();
  }
  std::mutex mu;
  std::vector<std::string> lines;
};

// The engine's IpcSet text takes keys in hex, while the conf text takes the same keys in base64;
// serve() uses this one and conf() the other.
std::string hex(const Key32& k) {
  engine::Key key;
  std::copy(k.begin(), k.end(), key.begin());
  return engine::HexKey(key);
}

// Google Test builds a new fixture for each test, so changes to game or to the fake's state do not
// carry over to the next one.
class SessionTest : public ::testing::Test {
 protected:
  // The sink is shared between logf and lines: the session writes through the first and the test
  // reads the same object through the second.
  void SetUp() override {
    client = *newKeyPair();
    server = *newKeyPair();
    lines = std::make_shared<Lines>();
    logf = LogFunc(lines);
  }

  // Builds the client's side: its private key and the server's public key. The default DNS list
  // mixes an IPv6 server in between two IPv4 ones, so tests see that the IPv6 one is dropped and
  // the order kept. extra lands before [Peer] and so belongs to [Interface]; a trailing newline in
  // it is optional, since "\n[Peer]" follows.
  std::string conf(const std::string& dns = "1.1.1.1, 2606:4700:4700::1111, 9.9.9.9",
                   const std::string& endpoint = "127.0.0.1:51820", const std::string& extra = "") {
    return "[Interface]\nPrivateKey = " + base64(client.privateKey.data(), 32) +
           "\nAddress = 10.7.0.2/32\nDNS = " + dns + "\n" + extra +
           "\n[Peer]\nPublicKey = " + base64(server.publicKey.data(), 32) +
           "\nEndpoint = " + endpoint + "\n";
  }
  // For texts that are expected to parse. Tests of refused texts pass conf() to ConfigFromConf
  // themselves and look at the error.
  Config config(const std::string& dns = "1.1.1.1, 2606:4700:4700::1111, 9.9.9.9",
                const std::string& endpoint = "127.0.0.1:51820", const std::string& extra = "") {
    auto c = ConfigFromConf(conf(dns, endpoint, extra));
    EXPECT_TRUE(c.ok()) << c.error().text;
    return *c;
  }
  // Starts on the fixture's own fake with the usual limits: 45 s of grace after the game is gone,
  // 900 s for it to appear. Tests that loop over cases make a FakePlatform for each and bypass
  // this, so one case's leftovers cannot affect the next.
  Result<std::shared_ptr<Session>> start(const Config& cfg,
                                         std::vector<platform::IpPrefix> exclude = {},
                                         std::chrono::seconds grace = 45s,
                                         std::chrono::seconds wait = 900s) {
    return startSession(cfg, game, logf, exclude, grace, wait, fake.env());
  }

  // A server on the in-memory network at 127.0.0.1:51820 that answers.
  void serve() {
    // The device takes ownership of the tun, so the raw pointer is saved before the move. It is
    // valid as long as serverDev lives, and tests use it to read the packets that arrive.
    auto tun = std::make_unique<engine::ChannelTun>(1280);
    serverTun = tun.get();
    serverDev =
        std::make_unique<engine::Device>(std::move(tun), fake.udp->NewBind(), engine::Logger{});
    ASSERT_TRUE(serverDev
                    ->IpcSet("private_key=" + hex(server.privateKey) +
                             "\nlisten_port=51820\npublic_key=" + hex(client.publicKey) +
                             "\nallowed_ip=10.7.0.2/32\n")
                    .ok());
    ASSERT_TRUE(serverDev->Up().ok());
  }
  // serverDev is null in the tests that did not call serve().
  void TearDown() override {
    if (serverDev) serverDev->Close();
  }

  KeyPair client, server;
  std::shared_ptr<Lines> lines;
  LogFunc logf;
  // Declared before serverDev and so destroyed after it: the server's bind comes from this
  // object's UDP network.
  FakePlatform fake;
  GameSpec game{"g1", "Game", {"Game.exe", "game2.exe"}};
  engine::ChannelTun* serverTun = nullptr;
  std::unique_ptr<engine::Device> serverDev;
};

TEST_F(SessionTest, ComesUpWithItsAddressesRoutesDnsAndBlock) {
  // Stands in for the rule removal script. The padded " 3\r\n" must come out as a plain 3 in the
  // log line checked below, so the output has to be trimmed.
  fake.processes.handler = [](const auto&) {
    talvo::platform::ProcessOutput o;
    o.exitCode = 0;
    o.out = " 3\r\n";
    return o;
  };
  auto s = start(config());
  ASSERT_TRUE(s.ok()) << s.error().text;
  const int ix = fake.index;

  auto runs = fake.processes.runs();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].argv, (std::vector<std::string>{"/opt/talvo/powershell", "-NoProfile",
                                                    "-NonInteractive", "-ExecutionPolicy", "Bypass",
                                                    "-Command", kRemoveRulesScript}));
  EXPECT_TRUE(lines->has("dns mode rules removed: 3"));

  EXPECT_EQ(addressesOf(fake.net, ix),
            (std::vector<std::string>{"10.7.0.2/32", "fd74:616c:766f::2/128"}));
  auto v4 = routesOf(fake.net, ix, AF_INET);
  ASSERT_EQ(v4.size(), 32u);  // everything but 127.0.0.1, one prefix of each length
  EXPECT_EQ(std::count(v4.begin(), v4.end(), "127.0.0.1/32"), 0);
  EXPECT_EQ(std::count(v4.begin(), v4.end(), "127.0.0.0/32"), 1);
  EXPECT_EQ(std::count(v4.begin(), v4.end(), "0.0.0.0/2"), 1);
  EXPECT_EQ(routesOf(fake.net, ix, AF_INET6), (std::vector<std::string>{"::/1", "8000::/1"}));
  ASSERT_TRUE(linkOf(fake.net, ix));
  EXPECT_TRUE(linkOf(fake.net, ix)->up);
  // The conf has no MTU line, so 1280 is the default at work here.
  EXPECT_EQ(linkOf(fake.net, ix)->mtu, 1280u);
  auto six = fake.net.ipv6Settings(ix);
  ASSERT_TRUE(six) << six.error().text;
  EXPECT_EQ(*six, (platform::Ipv6LinkSettings{false, 0, 1280}));
  // Only the IPv4 servers, on the adapter and through the block.
  EXPECT_EQ(serversOf(fake.dns, ix), "1.1.1.1 9.9.9.9");
  EXPECT_TRUE(fake.blockOn);
  EXPECT_EQ(fake.blockServers, (std::vector<std::string>{"1.1.1.1", "9.9.9.9"}));
  EXPECT_TRUE(
      lines->has("session up: game=g1 processes=[Game.exe game2.exe] address=10.7.0.2 "
                 "endpoint=127.0.0.1:51820 mtu=1280"));

  Status st = (*s)->status();
  // No server answers in this test, so there is no handshake and the state cannot go past
  // "connecting", even though the set-up has succeeded.
  EXPECT_EQ(st.state, "connecting");
  EXPECT_TRUE(st.dnsModeStopped);
  EXPECT_EQ(st.address, "10.7.0.2");
  EXPECT_EQ(st.endpoint, "127.0.0.1:51820");
  EXPECT_EQ(st.gameId, "g1");
  EXPECT_EQ(st.startedAt, 1'800'000'000'000);

  // Set-up may flush as well, so the count is taken here and the teardown is held to exactly one
  // more.
  int flushes = fake.dns.flushes();
  (*s)->setStopReason("user");
  (*s)->teardown();
  EXPECT_TRUE(fake.tunClosed);
  EXPECT_FALSE(fake.blockOn);
  EXPECT_FALSE(linkOf(fake.net, ix));
  EXPECT_TRUE(fake.net.addressTable().empty());
  EXPECT_TRUE(fake.net.routeTable().empty());
  EXPECT_EQ(serversOf(fake.dns, ix), "");
  EXPECT_EQ(fake.dns.flushes(), flushes + 1);
  st = (*s)->status();
  EXPECT_EQ(st.state, "stopped");
  EXPECT_EQ(st.stopReason, "user");
  // A second teardown does nothing.
  (*s)->teardown();
  EXPECT_EQ(fake.dns.flushes(), flushes + 1);
  // Counts the calls to the hook, so a second teardown that disabled the block again would show up
  // even though blockOn would read the same.
  EXPECT_EQ(fake.blockFaults.count("disable"), 1);
}

TEST_F(SessionTest, AnIpv6EndpointKeepsTheIpv4RouteAsHalvesAndSplitsIpv6) {
  auto s = start(config("1.1.1.1", "[2001:db8::1]:51820"));
  ASSERT_TRUE(s.ok()) << s.error().text;
  EXPECT_EQ(routesOf(fake.net, fake.index, AF_INET),
            (std::vector<std::string>{"0.0.0.0/1", "128.0.0.0/1"}));
  // The split now falls on the IPv6 side: one sibling for each of the 128 bits of the endpoint's
  // address. IPv4 has nothing to leave out and is covered by its two halves.
  EXPECT_EQ(routesOf(fake.net, fake.index, AF_INET6).size(), 128u);
}

TEST_F(SessionTest, AnotherInterfacesRouteIsNeverReplaced) {
  platform::Link other;
  other.name = "vpn0";
  other.up = true;
  const int them = fake.net.addLink(other);
  platform::Route theirs;
  theirs.dst = *platform::IpPrefix::parse("128.0.0.0/1");
  theirs.index = them;
  // These calls return an optional error, so false means the route was added.
  ASSERT_FALSE(fake.net.addRoute(theirs));
  auto s = start(config());
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(errorWord(s.error().text), "routes");
  EXPECT_NE(s.error().text.find("File exists"), std::string::npos) << s.error().text;
  EXPECT_EQ(routesOf(fake.net, them, AF_INET), (std::vector<std::string>{"128.0.0.0/1"}));
  // One route left in the whole table: the other interface's. Routes that the session added before
  // the collision are gone again.
  EXPECT_EQ(fake.net.routeTable().size(), 1u);
}

TEST_F(SessionTest, WithoutAResolverServiceTheMachinesDnsIsRedirectedThroughTheTunnel) {
  fake.dns.setRunning(false);
  auto s = start(config("1.1.1.1, 2606:4700:4700::1111, 9.9.9.9", "127.0.0.1:51820"));
  ASSERT_TRUE(s.ok()) << s.error().text;
  const int ix = fake.index;
  EXPECT_TRUE(lines->has(
      "dns: no resolver service runs here; the machine's DNS goes to 1.1.1.1 through the tunnel"));
  // Without a resolver service the per-link servers are not even attempted; the redirect takes
  // their place. The DNS block is still put on beside it.
  EXPECT_EQ(fake.dns.faults.count("setServers"), 0);
  // Through the adapter with its address, to the first IPv4 server; the
  // IPv4 servers and the endpoint left as they are.
  EXPECT_TRUE(fake.redirectOn);
  EXPECT_EQ(fake.redirect, std::to_string(ix) + " 10.7.0.2 1.1.1.1 9.9.9.9 127.0.0.1:51820");
  EXPECT_TRUE(fake.blockOn);
  EXPECT_EQ(fake.blockServers, (std::vector<std::string>{"1.1.1.1", "9.9.9.9"}));
  (*s)->teardown();
  EXPECT_FALSE(fake.redirectOn);
  EXPECT_FALSE(fake.blockOn);
}

TEST_F(SessionTest, ARefusedRedirectFailsTheStartAsItsDnsStep) {
  fake.dns.setRunning(false);
  fake.redirectFaults.failOn(
      "redirect", talvo::platform::Error::make(talvo::platform::Errc::System,
                                               "nftables: add chain output: No such file"));
  auto s = start(config());
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().text, "dns: nftables: add chain output: No such file");
  EXPECT_FALSE(fake.redirectOn);
  EXPECT_FALSE(fake.blockOn);
  // An empty link table shows that the adapter, which was already made when the redirect was
  // refused, was removed again.
  EXPECT_TRUE(fake.net.linkTable().empty());

  // With only IPv6 servers there is nothing to redirect to: the start fails
  // for want of an IPv4 server, as it does with a resolver service.
  FakePlatform f;
  f.dns.setRunning(false);
  auto r = startSession(config("2606:4700:4700::1111"), game, logf, {}, 45s, 900s, f.env());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text, "config: no IPv4 DNS server");
  // The missing server is noticed before the redirect is tried, so the hook sees no call.
  EXPECT_EQ(f.redirectFaults.count("redirect"), 0);
}

// A record's MTU below the IPv6 minimum: the link keeps 1280 (and IPv6),
// the IPv4 routes carry the record's MTU; from 1280 on the link has it all.
TEST_F(SessionTest, AnMtuBelowTheIpv6MinimumGoesOnTheIpv4Routes) {
  // The values sit on both sides of the limit. At 1279 the link is held at 1280 and the IPv4
  // routes carry 1279; at 1280 the routes carry 0 and follow the link. 576 and 1500 are the ends
  // of the accepted range.
  struct Case {
    int mtu;
    uint32_t link;
    uint32_t routes;  // 0: the link's
  } cases[] = {{576, 1280, 576}, {1200, 1280, 1200}, {1279, 1280, 1279},
               {1280, 1280, 0},  {1420, 1420, 0},    {1500, 1500, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mtu);
    FakePlatform f;
    auto r = startSession(config("1.1.1.1", "127.0.0.1:51820", "MTU = " + std::to_string(c.mtu)),
                          game, logf, {}, 45s, 900s, f.env());
    ASSERT_TRUE(r.ok()) << r.error().text;
    const int ix = f.index;
    ASSERT_TRUE(linkOf(f.net, ix));
    EXPECT_EQ(linkOf(f.net, ix)->mtu, c.link);
    EXPECT_EQ(addressesOf(f.net, ix),
              (std::vector<std::string>{"10.7.0.2/32", "fd74:616c:766f::2/128"}));
    auto six = f.net.ipv6Settings(ix);
    ASSERT_TRUE(six) << six.error().text;
    // The IPv6 MTU stays at 1280 whatever the link has, so also at 1420 and 1500.
    EXPECT_EQ(six->mtu, 1280u);
    int v4 = 0;
    for (const auto& route : f.net.routeTable()) {
      if (route.index != ix) continue;
      if (route.dst.addr.family == AF_INET) {
        ++v4;
        EXPECT_EQ(route.mtu, c.routes) << route.text();
      } else {
        EXPECT_EQ(route.mtu, 0u) << route.text();
      }
    }
    // Without this count the loop would pass on an empty table, having checked no route at all.
    EXPECT_EQ(v4, 32);
    // The log gives the configured MTU, so 576 and not the link's 1280. The sink is shared by all
    // the cases, but the number differs in each, so an earlier case's line cannot satisfy this
    // check.
    EXPECT_TRUE(
        lines->has("session up: game=g1 processes=[Game.exe game2.exe] address=10.7.0.2 "
                   "endpoint=127.0.0.1:51820 mtu=" +
                   std::to_string(c.mtu)));
  }
  // Out of range stays refused.
  for (int bad : {575, 1501}) {
    auto c = ConfigFromConf(conf("1.1.1.1", "127.0.0.1:51820", "MTU = " + std::to_string(bad)));
    ASSERT_FALSE(c.ok()) << bad;
    EXPECT_EQ(c.error().text, "bad mtu");
  }
}

TEST_F(SessionTest, AnIpv4MappedEndpointIsItsIpv4Address) {
  serve();
  std::vector<std::string> blockEndpoints;
  auto env = fake.env();
  // Takes the place of the fake's hook to record the endpoint handed to the block, which must
  // already be in IPv4 form. Returning nullopt reports success.
  env.enableDNSBlock = [&](const std::vector<IpAddr>&, const AddrPort& endpoint) -> MaybeError {
    blockEndpoints.push_back(endpoint.str());
    return std::nullopt;
  };
  auto s =
      startSession(config("1.1.1.1", "[::ffff:127.0.0.1]:51820"), game, logf, {}, 45s, 900s, env);
  ASSERT_TRUE(s.ok()) << s.error().text;
  // Routes around the IPv4 address, the IPv6 space as its two halves.
  auto v4 = routesOf(fake.net, fake.index, AF_INET);
  EXPECT_EQ(v4.size(), 32u);
  EXPECT_EQ(std::count(v4.begin(), v4.end(), "127.0.0.1/32"), 0);
  EXPECT_EQ(routesOf(fake.net, fake.index, AF_INET6),
            (std::vector<std::string>{"::/1", "8000::/1"}));
  EXPECT_EQ(blockEndpoints, (std::vector<std::string>{"127.0.0.1:51820"}));
  EXPECT_EQ((*s)->status().endpoint, "127.0.0.1:51820");
  // The engine reaches the server at its IPv4 address: a packet gets through.
  engine::IcmpEcho e;
  // The source has to be the client's tunnel address, since the server accepts no other from this
  // peer. The destination only needs to be an address that goes through the tunnel.
  engine::ParseIpv4("10.7.0.2", &e.src);
  engine::ParseIpv4("192.0.2.9", &e.dst);
  auto ping = engine::BuildIcmpEcho(e);
  ASSERT_TRUE(fake.channel->Inject(ping));
  // Waits up to 6 s of real time, because the engine's threads do not run on the fake clock.
  auto got = serverTun->Take(6s);
  ASSERT_TRUE(got.has_value()) << "nothing reached the server";
  EXPECT_EQ(*got, ping);
  (*s)->teardown();
}

// Removing the rules is best effort: a non-zero exit is logged and leaves dnsModeStopped false,
// but does not end the start.
TEST_F(SessionTest, AFailedRuleRemovalIsLoggedAndTheStartGoesOn) {
  fake.processes.handler = [](const auto&) {
    talvo::platform::ProcessOutput o;
    o.exitCode = 1;
    return o;
  };
  auto s = start(config());
  ASSERT_TRUE(s.ok()) << s.error().text;
  EXPECT_TRUE(lines->has("dns mode rules: exit status 1"));
  EXPECT_FALSE((*s)->status().dnsModeStopped);
}

// Each step of the set-up failing in turn: its error text (and so its word),
// and the teardown that follows: no adapter, address, route, DNS server or
// block stays.
TEST_F(SessionTest, EachFailingStepUndoesWhatWasSetUp) {
  using talvo::platform::Errc;
  using talvo::platform::Error;
  // One planted failure and what must come of it. adapterMade is false only where creating the
  // adapter fails, as then there is no device to close afterwards.
  struct Case {
    std::string word;
    std::function<void(FakePlatform&)> plant;
    std::string dns = "1.1.1.1";
    std::string extra;
    std::string text;  // the whole error text; empty: only the word is checked
    bool adapterMade = true;
  };
  const std::vector<Case> cases = {
      {"wintun_missing",
       [](FakePlatform& f) {
         f.adapterFaults.failOn(
             "create",
             Error::make(Errc::Unsupported, "tun driver missing: open /dev/net/tun: No such file"));
       },
       "1.1.1.1", "", "wintun_missing: tun driver missing: open /dev/net/tun: No such file", false},
      {"adapter",
       [](FakePlatform& f) {
         f.adapterFaults.failOn("create", sysErr(EBUSY, "tun: create talvo"));
       },
       "1.1.1.1", "", "adapter: tun: create talvo: Device or resource busy", false},
      {"adapter", [](FakePlatform& f) { f.native = false; }, "1.1.1.1", "",
       "adapter: not a Wintun device"},
      {"adapter",
       [](FakePlatform& f) { f.net.faults.failOn("setLinkUp", sysErr(EPERM, "set link up")); },
       "1.1.1.1", "", "adapter: set link up: Operation not permitted"},
      {"config", [](FakePlatform&) {}, "1.1.1.1", "Jc = 4\nJmin = 100\nJmax = 50\n", ""},
      {"up", [](FakePlatform& f) { f.deadBind = true; }, "1.1.1.1", "",
       "up: cannot open UDP port 0: address already in use"},
      {"address",
       [](FakePlatform& f) { f.net.faults.failOn("addAddress", sysErr(EACCES, "add address")); },
       "1.1.1.1", "", "address: add address: Permission denied"},
      {"address6",
       [](FakePlatform& f) {
         f.net.faults.failOn("ipv6Enabled", sysErr(EACCES, "read disable_ipv6"));
       },
       "1.1.1.1", "", "address6: read disable_ipv6: Permission denied"},
      {"address6",
       [](FakePlatform& f) {
         // The first address added is the IPv4 one, so failing the second call lets "address" pass
         // and hits "address6".
         f.net.faults.failOn("addAddress", sysErr(EADDRNOTAVAIL, "add address"), 2);
       },
       "1.1.1.1", "", "address6: add address: Cannot assign requested address"},
      {"routes",
       [](FakePlatform& f) { f.net.faults.failOn("addRoute", sysErr(ENETDOWN, "add route"), 5); },
       "1.1.1.1", "", "routes: add route: Network is down"},
      {"routes6",
       [](FakePlatform& f) { f.net.faults.failOn("addRoute", sysErr(ENETDOWN, "add route"), 34); },
       "1.1.1.1", "", "routes6: add route: Network is down"},
      {"interface",
       [](FakePlatform& f) { f.net.faults.failOn("setMtu", sysErr(EINVAL, "set mtu")); }, "1.1.1.1",
       "", "interface: set mtu: Invalid argument"},
      {"interface",
       [](FakePlatform& f) {
         f.net.faults.failOn("setIpv6Settings", sysErr(EACCES, "write accept_ra"));
       },
       "1.1.1.1", "", "interface: write accept_ra: Permission denied"},
      {"dns",
       [](FakePlatform& f) {
         f.dns.faults.failOn("setServers", Error::make(Errc::System, "SetLinkDNS: no such link"));
       },
       "1.1.1.1", "", "dns: SetLinkDNS: no such link"},
      {"config", [](FakePlatform&) {}, "2606:4700:4700::1111", "", "config: no IPv4 DNS server"},
      {"dns_block",
       [](FakePlatform& f) {
         f.blockFaults.failOn("enable", Error::make(Errc::System, "nftables: table talvo: busy"));
       },
       "1.1.1.1", "", "dns_block: nftables: table talvo: busy"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.word + " " + c.text);
    FakePlatform f;
    c.plant(f);
    auto r =
        startSession(config(c.dns, "127.0.0.1:51820", c.extra), game, logf, {}, 45s, 900s, f.env());
    ASSERT_FALSE(r.ok());
    // errorWord gives the part of the text before the first colon, so the word alone identifies
    // the step.
    EXPECT_EQ(errorWord(r.error().text), c.word);
    if (!c.text.empty()) {
      EXPECT_EQ(r.error().text, c.text);
    }
    // The game DNS rules went first, and stay removed.
    EXPECT_EQ(f.processes.runs().size(), 1u);
    EXPECT_EQ(f.tunsMade.load(), c.adapterMade ? 1 : 0);
    // The device must be closed exactly when one was made, whichever later step failed.
    EXPECT_EQ(f.tunClosed.load(), c.adapterMade);
    EXPECT_TRUE(f.net.linkTable().empty());
    EXPECT_TRUE(f.net.addressTable().empty());
    EXPECT_TRUE(f.net.routeTable().empty());
    EXPECT_TRUE(f.dns.links().empty());
    EXPECT_FALSE(f.blockOn);
    EXPECT_GE(f.dns.flushes(), 1);  // the teardown's flush
  }
}

TEST_F(SessionTest, AnInterfaceOfTheAdaptersNameThatIsThereIsLeftAsItWas) {
  // Someone else's device called talvo (a persistent one, another program's),
  // with an address and a route of its own.
  platform::Link theirs;
  theirs.name = "talvo";
  theirs.kind = "tun";
  theirs.mtu = 1400;
  theirs.up = true;
  // Creating the link in the fake before the start is what makes the name taken.
  const int ix = fake.net.addLink(theirs);
  ASSERT_FALSE(fake.net.addAddress(ix, *platform::IpPrefix::parse("10.50.0.1/24")));
  platform::Route r;
  r.dst = *platform::IpPrefix::parse("10.60.0.0/16");
  r.index = ix;
  ASSERT_FALSE(fake.net.addRoute(r));
  // Snapshots from before the start, to be compared afterwards. The name check has to come ahead
  // of every step with an effect, since the usual teardown would otherwise act on a device that
  // belongs to someone else.
  const auto links = fake.net.linkTable();
  const auto addrs = fake.net.addressTable();
  const auto routes = fake.net.routeTable();

  auto s = start(config());
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().text,
            "adapter: an interface named talvo exists already, not made by this session");
  // Nothing changed: not the device, not the game DNS rules, no flush.
  EXPECT_EQ(fake.tunsMade.load(), 0);
  EXPECT_TRUE(fake.processes.runs().empty());
  EXPECT_EQ(fake.dns.flushes(), 0);
  EXPECT_TRUE(fake.dns.links().empty());
  EXPECT_FALSE(fake.blockOn);
  ASSERT_EQ(fake.net.linkTable().size(), links.size());
  EXPECT_EQ(fake.net.linkTable()[0].name, "talvo");
  EXPECT_EQ(fake.net.linkTable()[0].mtu, 1400u);
  EXPECT_TRUE(fake.net.linkTable()[0].up);
  EXPECT_EQ(fake.net.addressTable(), addrs);
  EXPECT_EQ(fake.net.routeTable(), routes);
}

TEST_F(SessionTest, WithIpv6TurnedOffTheAdapterGetsNoIpv6AndTheGuardStays) {
  struct Case {
    bool off;
    std::vector<std::string> addresses;
    std::vector<std::string> routes6;
  } cases[] = {
      {true, {"10.7.0.2/32"}, {}},
      {false, {"10.7.0.2/32", "fd74:616c:766f::2/128"}, {"::/1", "8000::/1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.off ? "ipv6 off" : "ipv6 on");
    FakePlatform f;
    f.ipv6Off = c.off;
    auto lines6 = std::make_shared<Lines>();
    SessionEnv env = f.env();
    // Counts how often the guard is put around the adapter. The original function is copied into
    // the lambda as make before env.guard is overwritten; calling env.guard from inside would call
    // the lambda itself without end.
    int guards = 0;
    env.guard = [&guards, make = env.guard](std::unique_ptr<engine::TunDevice> inner) {
      ++guards;
      return make(std::move(inner));
    };
    auto s = startSession(config(), game, LogFunc(lines6), {}, 45s, 900s, env);
    ASSERT_TRUE(s.ok()) << s.error().text;
    const int ix = f.index;
    EXPECT_EQ(addressesOf(f.net, ix), c.addresses);
    EXPECT_EQ(routesOf(f.net, ix, AF_INET).size(), 32u);
    EXPECT_EQ(routesOf(f.net, ix, AF_INET6), c.routes6);
    EXPECT_EQ(lines6->has("ipv6: off on this machine; the adapter gets no IPv6 address or routes"),
              c.off);
    EXPECT_EQ(serversOf(f.dns, ix), "1.1.1.1 9.9.9.9");
    EXPECT_TRUE(f.blockOn);
    EXPECT_EQ((*s)->status().state, "connecting");
    // The guard still sits between the adapter and the engine.
    EXPECT_EQ(guards, 1);
    // The guard's counter must reach the status with IPv6 off as well as on.
    f.rejected = 3;
    EXPECT_EQ((*s)->status().rejectedIpv6, 3u);
    (*s)->teardown();
    EXPECT_TRUE(f.net.linkTable().empty());
  }
}

TEST_F(SessionTest, AGameProcessThatExitedButIsNotReapedLetsTheGraceBegin) {
  testing::TempDir dir;
  const std::string exe = dir / "Game.exe";
  // A copy of sleep under the game's file name gives a real process that the name rules accept.
  // Its 30 s are real time and outlast the test, whose waiting is done on the fake clock.
  std::filesystem::copy_file("/bin/sleep", exe);
  auto started = talvo::platform::spawn({exe, "30"});
  ASSERT_TRUE(started.ok()) << started.error().text;
  const pid_t pid = started->pid;
  // Kills the process if it still runs and collects its exit status, which removes the zombie.
  // SIGKILL has no effect on one that is already a zombie.
  auto reap = [pid] {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  };

  SessionEnv env = fake.env();
  // The real scan of /proc; at 10 s the game exits, and its parent (this
  // test) does not reap it: it stays a zombie.
  bool killed = false;
  env.runningGame = [&](const std::set<std::string>& names) -> Result<std::vector<uint32_t>> {
    // Runs at the first pass at or after 10 s, and the flag keeps it to one time.
    if (fake.clock.elapsed() >= 10 && !killed) {
      killed = true;
      ::kill(pid, SIGKILL);
      // A signal takes effect a little later, so this polls for up to about 2 s until the state is
      // Z. The scan below would otherwise still find a live process and the times checked at the
      // end would shift.
      for (int i = 0; i < 1000; ++i) {
        std::string stat = testing::readAll("/proc/" + std::to_string(pid) + "/stat");
        // In /proc/<pid>/stat the name stands in parentheses and may itself contain spaces or
        // brackets. The last ')' therefore marks its end, and the state letter comes two
        // characters later.
        size_t close = stat.rfind(')');
        if (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z') break;
        std::this_thread::sleep_for(2ms);
      }
    }
    auto pids = runningGame(processNames(std::vector<std::string>(names.begin(), names.end())),
                            talvo::platform::systemProcessList());
    if (!pids) return pids.error();
    // Another Game.exe on the same machine would keep the game "running" and the grace from
    // starting, so other pids are dropped.
    std::vector<uint32_t> mine;
    for (pid_t p : *pids) {
      if (p == pid) mine.push_back(static_cast<uint32_t>(p));  // only this test's game
    }
    return mine;
  };
  auto s = startSession(config(), game, logf, {}, 45s, 900s, env);
  // ASSERT returns from the test at once, so the child is cleaned up before it.
  if (!s.ok()) reap();
  ASSERT_TRUE(s.ok()) << s.error().text;
  const std::string reason = (*s)->watch();
  // Still unreaped: the process is there, as a zombie.
  const bool zombie = ::kill(pid, 0) == 0;
  reap();
  EXPECT_TRUE(zombie);
  EXPECT_EQ(reason, "game_exited");
  // Seen until 10 s, gone from the pass at 10 s: 56 s is the first pass past the grace.
  EXPECT_DOUBLE_EQ(fake.clock.elapsed(), 56);
}

TEST_F(SessionTest, NoUsableProcessNameTouchesNothing) {
  // None of these counts as a process name: one lacks .exe, one has a path in front and one is
  // empty. The check comes before any effect, so even the DNS rules are left alone.
  game.processes = {"game", "bin\\game.exe", ""};
  auto r = start(config());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text, "no_processes");
  EXPECT_TRUE(fake.processes.runs().empty());
  EXPECT_EQ(fake.tunsMade.load(), 0);
  EXPECT_EQ(fake.dns.flushes(), 0);
}

TEST_F(SessionTest, CountdownFromTheStartAndItsRounding) {
  // The set-up itself takes 4 s, after the record was made.
  fake.processes.handler = [this](const auto&) {
    fake.clock.advance(4s);
    return talvo::platform::ProcessOutput{0, 0, "0", ""};
  };
  auto s = start(config());
  ASSERT_TRUE(s.ok()) << s.error().text;
  Status st = (*s)->status();
  // The wait counts from before the set-up: 900 s less the 4 s the script took.
  EXPECT_EQ(st.autoStopInSec, 896);
  EXPECT_FALSE(st.gameSeen);
  EXPECT_FALSE(st.gameRunning);
  EXPECT_EQ(st.toJson()["autoStopInSec"], 896);

  // The countdown is rounded to the nearest second with halves going up, so 1500 ms shows 2 and
  // 1400 ms shows 1. Time past the limit shows 0, not a negative number, and the JSON leaves the
  // field out whenever it is 0.
  struct Case {
    std::chrono::milliseconds left;
    int64_t shown;
  } cases[] = {{1500ms, 2}, {1400ms, 1}, {500ms, 1}, {400ms, 0}, {-3000ms, 0}};
  for (const auto& c : cases) {
    FakePlatform f;
    auto r = startSession(config(), game, logf, {}, 45s, 30s, f.env());
    ASSERT_TRUE(r.ok());
    f.clock.advance(30s - c.left);
    Status got = (*r)->status();
    EXPECT_EQ(got.autoStopInSec, c.shown) << c.left.count();
    EXPECT_EQ(got.toJson().contains("autoStopInSec"), c.shown != 0);
  }
}

TEST_F(SessionTest, WatchFollowsTheGameUntilItHasBeenGoneForTheGrace) {
  auto s = start(config());
  ASSERT_TRUE(s.ok()) << s.error().text;
  std::shared_ptr<Session> session = *s;
  std::map<int, Status> seen;  // status at each pass, before the pass's scan
  // status() is called from inside the scan, so watch() must not hold a lock that status() needs
  // while it scans. Each entry shows the result of the pass before it: seen[12] reflects the scan
  // at 10 s.
  fake.scan = [&](double t) -> Result<std::vector<uint32_t>> {
    seen[static_cast<int>(t)] = session->status();
    if (t >= 14 && t <= 18) return Error{"snapshot failed"};  // changes nothing
    if (t >= 10 && t < 20) return std::vector<uint32_t>{77, 91};
    if (t >= 24 && t < 30) return std::vector<uint32_t>{80};
    return std::vector<uint32_t>{};
  };
  EXPECT_EQ(session->watch(), "game_exited");
  // Gone since the pass at 30 s; 74 s is 44 s later, 76 s the first pass past the grace.
  EXPECT_DOUBLE_EQ(fake.clock.elapsed(), 76);

  EXPECT_FALSE(seen[8].gameSeen);
  EXPECT_EQ(seen[8].autoStopInSec, 900 - 8);
  EXPECT_TRUE(seen[12].gameRunning);
  EXPECT_EQ(seen[12].gamePids, (std::vector<uint32_t>{77, 91}));
  EXPECT_EQ(seen[12].autoStopInSec, 0);
  EXPECT_TRUE(seen[18].gameRunning);  // the failed scans kept the state
  EXPECT_FALSE(seen[22].gameRunning);
  EXPECT_TRUE(seen[22].gameSeen);
  // The scan at 20 s was the first without the game, so at 22 s two of the 45 s are used up.
  EXPECT_EQ(seen[22].autoStopInSec, 45 - 2);
  EXPECT_TRUE(seen[26].gameRunning);  // back within the grace: no countdown
  EXPECT_EQ(seen[26].autoStopInSec, 0);
  EXPECT_EQ(seen[74].autoStopInSec, 1);
  // One pass every 2 s, the first at once.
  auto waits = fake.clock.waits();
  // 76 s at 2 s a pass make 38 waits; with the pass at 0 that is 39 scans, and there is no wait
  // after the last.
  ASSERT_EQ(waits.size(), 38u);
  EXPECT_DOUBLE_EQ(waits.front(), 2);
  EXPECT_DOUBLE_EQ(waits.back(), 76);
}

// The watch over the real name rules and process list: the native build of
// a game ("strike2" for the catalogue's "Strike2.exe") is the game, and its
// exit ends the session after the grace.
TEST_F(SessionTest, WatchCountsANativeBuildAsTheGame) {
  talvo::platform::testing::FakeProcessList procs;
  // Only the first of the three is the game. The other two share the start of its name and must
  // not match: they outlive it, so a loose match would keep the watch going past the grace.
  procs.add(4242, "strike2", "/games/Star Strike 2/strike2");
  procs.add(17, "strike2.sh");
  procs.add(18, "strike2.exe.log");
  auto env = fake.env();
  // Replaces the fake's hook by the real name rules, whose result is the set of names that
  // runningGame receives below.
  env.processNames = [](const std::vector<std::string>& list) { return processNames(list); };
  std::map<int, std::vector<uint32_t>> seen;
  env.runningGame = [&](const std::set<std::string>& names) -> Result<std::vector<uint32_t>> {
    double t = fake.clock.elapsed();
    if (t >= 10) procs.remove(4242);
    auto pids = runningGame(names, procs);
    if (!pids) return pids.error();
    seen[static_cast<int>(t)] = std::vector<uint32_t>(pids->begin(), pids->end());
    return seen[static_cast<int>(t)];
  };
  GameSpec strike{"strike", "Star Strike 2", {"Strike2.exe"}};
  auto s = startSession(config(), strike, logf, {}, 45s, 900s, env);
  ASSERT_TRUE(s.ok()) << s.error().text;
  EXPECT_EQ((*s)->watch(), "game_exited");
  EXPECT_EQ(seen[0], (std::vector<uint32_t>{4242}));
  EXPECT_EQ(seen[8], (std::vector<uint32_t>{4242}));
  EXPECT_TRUE(seen[10].empty());
  // Gone since the pass at 10 s: the first pass 45 s later ends it.
  EXPECT_DOUBLE_EQ(fake.clock.elapsed(), 56);
}

TEST_F(SessionTest, WatchGivesUpOnAGameThatNeverStarts) {
  auto s = startSession(config(), game, logf, {}, 45s, 30s, fake.env());
  ASSERT_TRUE(s.ok());
  EXPECT_EQ((*s)->watch(), "game_not_started");
  // Passes at 0, 2, ... 30 s make 16 scans. The one at 30 s ends the watch, so reaching the limit
  // exactly is enough.
  EXPECT_DOUBLE_EQ(fake.clock.elapsed(), 30);
  EXPECT_EQ(fake.scans.load(), 16);
}

TEST_F(SessionTest, WatchEndsQuietlyOnceTornDown) {
  auto s = start(config());
  ASSERT_TRUE(s.ok());
  (*s)->teardown();
  // An empty reason means that the watch did not end the session itself; somebody else had already
  // torn it down.
  EXPECT_EQ((*s)->watch(), "");
}

TEST_F(SessionTest, ConnectedWhileTheHandshakeIsFreshWithBytesCounted) {
  serve();
  auto s = start(config());
  ASSERT_TRUE(s.ok()) << s.error().text;
  engine::IcmpEcho e;
  engine::ParseIpv4("10.7.0.2", &e.src);
  engine::ParseIpv4("192.0.2.9", &e.dst);
  auto ping = engine::BuildIcmpEcho(e);
  ASSERT_TRUE(fake.channel->Inject(ping));
  auto got = serverTun->Take(6s);
  // A data packet can only be delivered once the handshake is complete, so its arrival also shows
  // that the handshake took place.
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, ping);

  auto now = std::chrono::system_clock::now();
  // The fake's wall time is brought to the real time, against which the handshake's age is then
  // judged.
  fake.clock.setWall(now);
  Status st = (*s)->status();
  EXPECT_EQ(st.state, "connected");
  EXPECT_GT(st.rxBytes, 0u);
  EXPECT_GT(st.txBytes, 0u);
  EXPECT_GT(st.handshakeAt, 0);
  // Milliseconds in unit, but whole seconds in precision.
  EXPECT_EQ(st.handshakeAt % 1000, 0);
  auto at = std::chrono::system_clock::time_point(std::chrono::milliseconds(st.handshakeAt));
  // A handshake counts as fresh for less than 180 s: at 179 s the state is still "connected", at
  // exactly 180 s no longer.
  fake.clock.setWall(at + 179s);
  EXPECT_EQ((*s)->status().state, "connected");
  fake.clock.setWall(at + 180s);
  EXPECT_EQ((*s)->status().state, "connecting");

  fake.rejected = 5;
  EXPECT_EQ((*s)->status().rejectedIpv6, 5u);

  (*s)->setStopReason("game_exited");
  (*s)->teardown();
  st = (*s)->status();
  EXPECT_EQ(st.state, "stopped");
  EXPECT_EQ(st.stopReason, "game_exited");
  EXPECT_EQ(st.rxBytes, 0u);
  EXPECT_EQ(st.txBytes, 0u);
  EXPECT_EQ(st.handshakeAt, 0);
}

// The teardown marks the session stopped first and closes the device last,
// after the DNS block and the DNS servers are undone. A status taken in
// between reads "stopped" while the device still counts its peer's bytes:
// it must show them as the closed device would, 0 and no handshake.
TEST_F(SessionTest, AStatusWhileTheTeardownRunsShowsNoCounters) {
  serve();
  Signal inTeardown, goOn;
  SessionEnv env = fake.env();
  // Holds the teardown in the middle, after the session is marked stopped and before the device is
  // closed. The original hook is copied into disable and called once the test lets go. The 10 s
  // limit keeps a failing test from hanging.
  env.disableDNSBlock = [&, disable = env.disableDNSBlock] {
    inTeardown.fire();
    goOn.waitFor(10s);
    disable();
  };
  auto s = startSession(config(), game, logf, {}, 45s, 900s, env);
  ASSERT_TRUE(s.ok()) << s.error().text;
  engine::IcmpEcho e;
  engine::ParseIpv4("10.7.0.2", &e.src);
  engine::ParseIpv4("192.0.2.9", &e.dst);
  ASSERT_TRUE(fake.channel->Inject(engine::BuildIcmpEcho(e)));
  ASSERT_TRUE(serverTun->Take(6s).has_value());
  fake.clock.setWall(std::chrono::system_clock::now());
  Status before = (*s)->status();
  // The counters must be above zero here, or the zeros checked later would prove nothing.
  ASSERT_GT(before.rxBytes, 0u);
  ASSERT_GT(before.handshakeAt, 0);

  (*s)->setStopReason("game_exited");
  std::thread down([&] { (*s)->teardown(); });
  const bool entered = inTeardown.waitFor(10s);
  Status during = (*s)->status();
  goOn.fire();
  down.join();
  // Checked only after the join: an ASSERT that returned earlier would destroy a joinable
  // std::thread, which ends the whole program.
  ASSERT_TRUE(entered);
  for (const Status& st : {during, (*s)->status()}) {
    EXPECT_EQ(st.state, "stopped");
    EXPECT_EQ(st.stopReason, "game_exited");
    EXPECT_EQ(st.rxBytes, 0u);
    EXPECT_EQ(st.txBytes, 0u);
    EXPECT_EQ(st.handshakeAt, 0);
  }
}

TEST_F(SessionTest, StatusDuringTeardownIsSafe) {
  serve();
  auto s = start(config());
  ASSERT_TRUE(s.ok());
  std::atomic<bool> stop{false};
  // Reads the status over and over while the main thread tears the session down. The results are
  // dropped, as the point is to have both run at once; only the final state is checked.
  std::thread reader([&] {
    while (!stop) (void)(*s)->status();
  });
  // Gives the reader time to get going, so that the teardown overlaps with its calls.
  std::this_thread::sleep_for(5ms);
  (*s)->teardown();
  stop = true;
  reader.join();
  EXPECT_EQ((*s)->status().state, "stopped");
}

// Calls roamAllowed directly, with no session or fixture. An address may be taken over only if the
// routes leave it outside the tunnel, which means the configured endpoint's own or one in an
// excluded prefix.
TEST(SessionRoaming, ThePeerMayMoveOnlyWhereTheRoutesKeepItOutside) {
  auto keys = *newKeyPair();
  auto peer = *newKeyPair();
  auto cfg = ConfigFromConf("[Interface]\nPrivateKey = " + base64(keys.privateKey.data(), 32) +
                            "\nAddress = 10.7.0.2/32\n[Peer]\nPublicKey = " +
                            base64(peer.publicKey.data(), 32) + "\nEndpoint = 203.0.113.5:51820\n");
  ASSERT_TRUE(cfg.ok());
  std::vector<platform::IpPrefix> exclude = {*platform::IpPrefix::parse("198.51.100.0/24")};
  struct Case {
    const char* to;
    bool allowed;
  } cases[] = {
      {"203.0.113.5:51820", true},      {"203.0.113.5:4000", true}, {"198.51.100.77:51820", true},
      {"203.0.113.6:51820", false},     {"192.0.2.1:51820", false}, {"[2001:db8::1]:51820", false},
      {"[::ffff:203.0.113.5]:9", true},
  };
  for (const auto& c : cases) {
    engine::Endpoint e;
    ASSERT_TRUE(engine::Endpoint::Parse(c.to, &e).ok()) << c.to;
    EXPECT_EQ(roamAllowed(*cfg, exclude, e), c.allowed) << c.to;
  }
}

}  // namespace
}  // namespace tunnel
