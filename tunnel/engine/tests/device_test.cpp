#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <set>

#include "tunnel/engine/cookie.h"
#include "tunnel/engine/messages.h"
#include "tunnel/engine/noise.h"
#include "tunnel/engine/tests/engine_fixture.h"

namespace talvo::engine::testing {
namespace {

using namespace std::chrono_literals;

const std::string kFullObfuscation =
    "jc=5\njmin=40\njmax=90\ns1=17\ns2=33\ns3=11\ns4=23\n"
    "h1=100000-100999\nh2=200000\nh3=300000-300010\nh4=400000-499999\n"
    "i1=<b 0xc3000000010800><r 8><t><rc 5>\ni2=<rd 12>\n";

class TwoDevices : public ::testing::Test {
 protected:
  void SetUp() override {
    net = std::make_shared<MemNetwork>();
    MakeKeys(&a);
    MakeKeys(&b);
    MakeDevice(&a, *net);
    MakeDevice(&b, *net);
  }
  void TearDown() override {
    a.dev->Close();
    b.dev->Close();
  }

  // b listens on a fixed port; a knows b's endpoint and keeps the tunnel alive.
  void Configure(const std::string& a_obf, const std::string& b_obf, int keepalive = 0) {
    ASSERT_TRUE(b.dev
                    ->IpcSet("private_key=" + HexKey(b.priv) + "\nlisten_port=51820\n" + b_obf +
                             "public_key=" + HexKey(a.pub) + "\nallowed_ip=10.77.0.2/32\n")
                    .ok());
    Status st = a.dev->IpcSet(
        "private_key=" + HexKey(a.priv) + "\n" + a_obf +
        "replace_peers=true\npublic_key=" + HexKey(b.pub) +
        "\nendpoint=127.0.0.1:51820\npersistent_keepalive_interval=" + std::to_string(keepalive) +
        "\nreplace_allowed_ips=true\nallowed_ip=0.0.0.0/0\n");
    ASSERT_TRUE(st.ok()) << st.message();
    ASSERT_TRUE(b.dev->Up().ok());
    ASSERT_TRUE(a.dev->Up().ok());
  }

  // Sends pings a→b and answers b→a, checking the bytes at each end.
  void RoundTrips(int n, std::chrono::milliseconds wait = 6s) {
    for (int i = 0; i < n; ++i) {
      auto out = Ping("10.77.0.2", "198.51.100.7", static_cast<std::uint16_t>(i));
      ASSERT_TRUE(a.tun->Inject(out));
      auto got = b.tun->Take(wait);
      ASSERT_TRUE(got.has_value()) << "no packet reached b (round trip " << i << ")";
      EXPECT_EQ(*got, out);
      auto back = Ping("198.51.100.7", "10.77.0.2", static_cast<std::uint16_t>(i), 200);
      ASSERT_TRUE(b.tun->Inject(back));
      auto got_back = a.tun->Take(wait);
      ASSERT_TRUE(got_back.has_value()) << "no answer reached a (round trip " << i << ")";
      EXPECT_EQ(*got_back, back);
    }
  }

  static std::uint64_t Value(const std::string& text, const std::string& key) {
    const auto at = text.find("\n" + key + "=");
    if (at == std::string::npos) return 0;
    return std::stoull(text.substr(at + key.size() + 2));
  }

  std::shared_ptr<MemNetwork> net;
  Node a, b;
};

TEST_F(TwoDevices, PlainHandshakeAndTrafficBothWays) {
  Configure("", "");
  RoundTrips(3);
  const std::string sa = a.dev->IpcGet();
  const std::string sb = b.dev->IpcGet();
  EXPECT_GT(Value(sa, "last_handshake_time_sec"), 0u);
  EXPECT_GT(Value(sb, "last_handshake_time_sec"), 0u);
  // What one side sent is what the other received, handshake included.
  EXPECT_EQ(Value(sa, "tx_bytes"), Value(sb, "rx_bytes"));
  EXPECT_EQ(Value(sb, "tx_bytes"), Value(sa, "rx_bytes"));
  // b learnt a's endpoint from the handshake.
  EXPECT_NE(sb.find("endpoint=127.0.0.1:"), std::string::npos);

  // Plain WireGuard on the wire: type 1 of 148 bytes, type 2 of 92, data of 4.
  std::set<std::uint32_t> types;
  for (const auto& d : net->Log()) {
    const std::uint32_t t = LoadLE32(d.data.data());
    types.insert(t);
    if (t == kMsgInitiation) {
      EXPECT_EQ(d.data.size(), kInitiationSize);
    } else if (t == kMsgResponse) {
      EXPECT_EQ(d.data.size(), kResponseSize);
    } else if (t == kMsgTransport) {
      EXPECT_EQ((d.data.size() - kTransportMinSize) % 16, 0u);
    }
  }
  EXPECT_EQ(types, (std::set<std::uint32_t>{1, 2, 4}));
}

TEST_F(TwoDevices, FullObfuscationOnTheWire) {
  Configure(kFullObfuscation, kFullObfuscation);
  RoundTrips(3);
  const auto log = net->Log();
  ASSERT_FALSE(log.empty());
  // Before the initiation: i1, i2, then five junk datagrams.
  std::size_t init_at = 0;
  while (init_at < log.size() && log[init_at].data.size() != 17 + kInitiationSize) ++init_at;
  ASSERT_LT(init_at, log.size());
  ASSERT_GE(init_at, 7u);
  const auto& i1 = log[init_at - 7].data;
  ASSERT_EQ(i1.size(), 7u + 8 + 4 + 5);
  EXPECT_EQ(std::vector<std::uint8_t>(i1.begin(), i1.begin() + 7),
            (std::vector<std::uint8_t>{0xc3, 0, 0, 0, 1, 8, 0}));
  const auto& i2 = log[init_at - 6].data;
  ASSERT_EQ(i2.size(), 12u);
  for (auto c : i2) EXPECT_TRUE(c >= '0' && c <= '9');
  for (std::size_t j = init_at - 5; j < init_at; ++j) {
    EXPECT_GE(log[j].data.size(), 40u);
    EXPECT_LE(log[j].data.size(), 90u);
  }
  int inits = 0, responses = 0, data = 0;
  for (const auto& d : log) {
    const auto n = d.data.size();
    if (n == 17 + kInitiationSize) {
      ++inits;
      const auto h = LoadLE32(d.data.data() + 17);
      EXPECT_TRUE(h >= 100000 && h <= 100999) << h;
    } else if (n == 33 + kResponseSize) {
      ++responses;
      EXPECT_EQ(LoadLE32(d.data.data() + 33), 200000u);
    } else if (n >= 23 + kTransportMinSize && LoadLE32(d.data.data() + 23) >= 400000 &&
               LoadLE32(d.data.data() + 23) <= 499999) {
      ++data;
    }
  }
  EXPECT_EQ(inits, 1);
  EXPECT_EQ(responses, 1);
  EXPECT_GE(data, 6);
}

TEST_F(TwoDevices, PrefixesLongerThanTheReservedHeadroom) {
  // The transport prefix does not fit in front of the packet as read: the
  // packet is moved within its buffer.
  const std::string obf = "s1=1000\ns2=700\ns3=500\ns4=1200\nh4=77-88\n";
  Configure(obf, obf);
  RoundTrips(2);
  for (const auto& d : net->Log()) {
    const auto n = d.data.size();
    EXPECT_TRUE(n == 1000 + kInitiationSize || n == 700 + kResponseSize ||
                n >= 1200 + kTransportMinSize)
        << n;
  }
}

TEST_F(TwoDevices, MismatchedObfuscationGivesNoHandshake) {
  // Same headers but a different init prefix on one side: b cannot classify a's initiation.
  Configure(kFullObfuscation,
            "s1=18\n" + kFullObfuscation.substr(kFullObfuscation.find("s2=")) + "s1=18\n");
  ASSERT_TRUE(a.tun->Inject(Ping("10.77.0.2", "198.51.100.7", 1)));
  EXPECT_FALSE(b.tun->Take(1500ms).has_value());
  EXPECT_EQ(Value(b.dev->IpcGet(), "last_handshake_time_sec"), 0u);
  EXPECT_EQ(Value(a.dev->IpcGet(), "last_handshake_time_sec"), 0u);
}

TEST_F(TwoDevices, PersistentKeepaliveStartsTheHandshakeAtUp) {
  Configure("", "", 25);
  for (int i = 0; i < 300 && Value(b.dev->IpcGet(), "last_handshake_time_sec") == 0; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_GT(Value(a.dev->IpcGet(), "last_handshake_time_sec"), 0u);
  EXPECT_GT(Value(b.dev->IpcGet(), "last_handshake_time_sec"), 0u);
}

TEST_F(TwoDevices, SourceAddressOutsideAllowedIpsIsDropped) {
  Configure("", "");
  RoundTrips(1);
  // b only accepts 10.77.0.2 from a.
  ASSERT_TRUE(a.tun->Inject(Ping("10.77.0.9", "198.51.100.7", 9)));
  EXPECT_FALSE(b.tun->Take(300ms).has_value());
  // A destination no peer of b owns is not sent.
  net->ClearLog();
  ASSERT_TRUE(b.tun->Inject(Ping("198.51.100.7", "10.99.0.1", 9)));
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(net->Log().empty());
}

TEST_F(TwoDevices, PacketsForAPeerWithoutEndpointWaitForItsHandshake) {
  Configure("", "");
  // b does not know where a is: nothing goes out, the packet waits.
  const auto early = Ping("198.51.100.7", "10.77.0.2", 42);
  ASSERT_TRUE(b.tun->Inject(early));
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(net->Log().empty());
  // a's handshake tells b the endpoint; the waiting packet follows it.
  ASSERT_TRUE(a.tun->Inject(Ping("10.77.0.2", "198.51.100.7", 1)));
  ASSERT_TRUE(b.tun->Take(6s).has_value());
  auto got = a.tun->Take(6s);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, early);
}

TEST_F(TwoDevices, EndpointFollowsTheRoamingPeer) {
  Configure("", "");
  RoundTrips(1);
  // a moves to another port; its next authenticated packet tells b.
  ASSERT_TRUE(a.dev->IpcSet("listen_port=52999\n").ok());
  RoundTrips(1);
  EXPECT_NE(b.dev->IpcGet().find("endpoint=127.0.0.1:52999\n"), std::string::npos)
      << b.dev->IpcGet();
}

TEST(RoamingRule, APeerStaysWhereTheRuleKeepsIt) {
  auto net = std::make_shared<MemNetwork>();
  Node a, b;
  MakeKeys(&a);
  MakeKeys(&b);
  MakeDevice(&a, *net);
  DeviceOptions opts;
  std::atomic<bool> asked{false};
  opts.roam_to = [&asked](const Endpoint& to) {
    if (to.ToString() == "127.0.0.1:52999") asked = true;
    return false;
  };
  MakeDevice(&b, *net, opts);
  ASSERT_TRUE(b.dev
                  ->IpcSet("private_key=" + HexKey(b.priv) + "\nlisten_port=51820\npublic_key=" +
                           HexKey(a.pub) + "\nendpoint=127.0.0.1:51821\nallowed_ip=10.77.0.2/32\n")
                  .ok());
  ASSERT_TRUE(a.dev
                  ->IpcSet("private_key=" + HexKey(a.priv) + "\nlisten_port=51821\npublic_key=" +
                           HexKey(b.pub) + "\nendpoint=127.0.0.1:51820\nallowed_ip=0.0.0.0/0\n")
                  .ok());
  ASSERT_TRUE(b.dev->Up().ok());
  ASSERT_TRUE(a.dev->Up().ok());
  ASSERT_TRUE(a.tun->Inject(Ping("10.77.0.2", "198.51.100.7", 1)));
  ASSERT_TRUE(b.tun->Take(6s).has_value());
  // a moves; b is told not to follow, so its next packets still go to the old port.
  ASSERT_TRUE(a.dev->IpcSet("listen_port=52999\n").ok());
  ASSERT_TRUE(a.tun->Inject(Ping("10.77.0.2", "198.51.100.7", 2)));
  ASSERT_TRUE(b.tun->Take(6s).has_value());
  EXPECT_NE(b.dev->IpcGet().find("endpoint=127.0.0.1:51821\n"), std::string::npos)
      << b.dev->IpcGet();
  EXPECT_TRUE(asked.load());
  a.dev->Close();
  b.dev->Close();
}

TEST(ThreeDevices, HubRoutesByAllowedIps) {
  auto net = std::make_shared<MemNetwork>();
  Node hub, a, c;
  for (Node* n : {&hub, &a, &c}) {
    MakeKeys(n);
    MakeDevice(n, *net);
  }
  ASSERT_TRUE(hub.dev
                  ->IpcSet("private_key=" + HexKey(hub.priv) +
                           "\nlisten_port=51820\npublic_key=" + HexKey(a.pub) +
                           "\nallowed_ip=10.77.0.2/32\npublic_key=" + HexKey(c.pub) +
                           "\nallowed_ip=10.77.0.3/32\n")
                  .ok());
  for (Node* n : {&a, &c}) {
    ASSERT_TRUE(n->dev
                    ->IpcSet("private_key=" + HexKey(n->priv) + "\npublic_key=" + HexKey(hub.pub) +
                             "\nendpoint=127.0.0.1:51820\npersistent_keepalive_interval="
                             "25\nallowed_ip=10.0.0.0/8\n")
                    .ok());
  }
  for (Node* n : {&hub, &a, &c}) ASSERT_TRUE(n->dev->Up().ok());
  for (int i = 0; i < 300; ++i) {
    const std::string s = hub.dev->IpcGet();
    if (s.find("last_handshake_time_sec=0\n") == std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const auto to_a = Ping("10.1.1.1", "10.77.0.2", 1);
  const auto to_c = Ping("10.1.1.1", "10.77.0.3", 2);
  ASSERT_TRUE(hub.tun->Inject(to_a));
  ASSERT_TRUE(hub.tun->Inject(to_c));
  auto got_a = a.tun->Take(std::chrono::seconds(6));
  auto got_c = c.tun->Take(std::chrono::seconds(6));
  ASSERT_TRUE(got_a && got_c);
  EXPECT_EQ(*got_a, to_a);
  EXPECT_EQ(*got_c, to_c);
  // c may not speak for a's address.
  ASSERT_TRUE(c.tun->Inject(Ping("10.77.0.2", "10.1.1.1", 3)));
  ASSERT_TRUE(c.tun->Inject(Ping("10.77.0.3", "10.1.1.1", 4)));
  auto from_c = hub.tun->Take(std::chrono::seconds(6));
  ASSERT_TRUE(from_c.has_value());
  EXPECT_EQ(*from_c, Ping("10.77.0.3", "10.1.1.1", 4));
  EXPECT_FALSE(hub.tun->Take(std::chrono::milliseconds(200)).has_value());
  for (Node* n : {&a, &c, &hub}) n->dev->Close();
}

TEST_F(TwoDevices, BothSidesInitiatingAtOnceStillCarryTraffic) {
  // Both know each other's endpoint and both have a packet waiting.
  ASSERT_TRUE(b.dev
                  ->IpcSet("private_key=" + HexKey(b.priv) + "\nlisten_port=51820\npublic_key=" +
                           HexKey(a.pub) + "\nendpoint=127.0.0.1:51821\nallowed_ip=10.77.0.2/32\n")
                  .ok());
  ASSERT_TRUE(a.dev
                  ->IpcSet("private_key=" + HexKey(a.priv) + "\nlisten_port=51821\npublic_key=" +
                           HexKey(b.pub) + "\nendpoint=127.0.0.1:51820\nallowed_ip=0.0.0.0/0\n")
                  .ok());
  // Both initiations are held until both are out, then delivered before
  // either side has seen a response.
  std::mutex mu;
  std::vector<Datagram> held;
  bool hold = true;
  net->SetTap([&](const Datagram& d) {
    std::lock_guard lock(mu);
    if (!hold || d.data.size() != kInitiationSize) return true;
    held.push_back(d);
    return false;
  });
  ASSERT_TRUE(a.dev->Up().ok());
  ASSERT_TRUE(b.dev->Up().ok());
  const auto to_b = Ping("10.77.0.2", "198.51.100.7", 1);
  const auto to_a = Ping("198.51.100.7", "10.77.0.2", 2);
  ASSERT_TRUE(a.tun->Inject(to_b));
  ASSERT_TRUE(b.tun->Inject(to_a));
  for (int i = 0; i < 300; ++i) {
    {
      std::lock_guard lock(mu);
      if (held.size() == 2) break;
    }
    std::this_thread::sleep_for(10ms);
  }
  {
    std::lock_guard lock(mu);
    ASSERT_EQ(held.size(), 2u);
    hold = false;
  }
  for (const auto& d : held) net->Replay(d);
  auto got_b = b.tun->Take(3s);
  auto got_a = a.tun->Take(3s);
  ASSERT_TRUE(got_b.has_value());
  ASSERT_TRUE(got_a.has_value());
  EXPECT_EQ(*got_b, to_b);
  EXPECT_EQ(*got_a, to_a);
  // And afterwards, both ways, well within a rekey timeout.
  RoundTrips(2, 1s);
}

TEST_F(TwoDevices, GarbageDatagramsAreIgnored) {
  Configure(kFullObfuscation, kFullObfuscation);
  RoundTrips(1);
  auto raw = net->NewBind();
  std::uint16_t port = 0;
  ASSERT_TRUE(raw->Open(40997, &port).ok());
  // Random datagrams around every message size, with header values that
  // classify as each message type, at both devices.
  const std::uint32_t headers[] = {100500, 200000, 300005, 450000, 1, 2, 3, 4};
  const std::size_t sizes[] = {0,  1,  4,  31, 32,  33,  47,  48,  55,  63,
                               64, 75, 91, 92, 125, 147, 148, 165, 200, 1500};
  for (int round = 0; round < 20; ++round) {
    for (std::uint32_t h : headers) {
      for (std::size_t n : sizes) {
        for (std::size_t prefix :
             {std::size_t{0}, std::size_t{11}, std::size_t{17}, std::size_t{23}, std::size_t{33}}) {
          std::vector<std::uint8_t> d(n);
          RandomBytes(d);
          if (n >= prefix + 4) StoreLE32(d.data() + prefix, h);
          std::span<const std::uint8_t> one(d);
          for (std::uint16_t to :
               {std::uint16_t{51820}, std::uint16_t{40000}, std::uint16_t{40001}}) {
            raw->Send(std::span<const std::span<const std::uint8_t>>(&one, 1),
                      MemNetwork::Loopback(to));
          }
        }
      }
    }
  }
  raw->Close();
  RoundTrips(2);
}

// The counters without the get text: the same figures, one entry per peer.
TEST_F(TwoDevices, StatsGiveTheGetTextsCounters) {
  Configure("", "");
  EXPECT_EQ(a.dev->Stats().size(), 1u);
  EXPECT_EQ(a.dev->Stats()[0].last_handshake_sec, 0);
  RoundTrips(2);
  for (Node* n : {&a, &b}) {
    const std::vector<PeerStats> stats = n->dev->Stats();
    const std::string text = n->dev->IpcGet();
    ASSERT_EQ(stats.size(), 1u);
    EXPECT_GT(stats[0].rx_bytes, 0u);
    EXPECT_EQ(stats[0].rx_bytes, Value(text, "rx_bytes"));
    EXPECT_EQ(stats[0].tx_bytes, Value(text, "tx_bytes"));
    EXPECT_GT(stats[0].last_handshake_sec, 0);
    EXPECT_EQ(static_cast<std::uint64_t>(stats[0].last_handshake_sec),
              Value(text, "last_handshake_time_sec"));
  }
  ASSERT_TRUE(a.dev->IpcSet("public_key=" + HexKey(b.pub) + "\nremove=true\n").ok());
  EXPECT_TRUE(a.dev->Stats().empty());
}

TEST_F(TwoDevices, CloseDropsPeersAndIsIdempotent) {
  Configure("", "");
  RoundTrips(1);
  a.dev->Close();
  a.dev->Close();
  const std::string s = a.dev->IpcGet();
  EXPECT_EQ(s.find("public_key="), std::string::npos);
  EXPECT_TRUE(a.dev->Stats().empty());
  EXPECT_FALSE(a.dev->Up().ok());
}

// An initiation from `from` to `to` built directly from the Noise chain, so
// that a test can send as many fresh ones as it likes from its own socket.
std::vector<std::uint8_t> Initiation(const Node& from, const Key& to, std::uint32_t sender,
                                     std::int64_t wall_ns, CookieGenerator* macs,
                                     std::int64_t now) {
  std::vector<std::uint8_t> msg(kInitiationSize, 0);
  StoreLE32(msg.data(), kMsgInitiation);
  StoreLE32(msg.data() + kInitSender, sender);
  const std::string id = "WireGuard v1 zx2c4 Jason@zx2c4.com";
  noise::State st;
  noise::Begin(&st, Bytes(reinterpret_cast<const std::uint8_t*>(id.data()), id.size()), to);
  Key e, ss;
  GeneratePrivate(&e);
  Dh(from.priv, to, &ss);
  std::uint8_t ts[12] = {};
  const std::uint64_t sec = 0x400000000000000aULL + static_cast<std::uint64_t>(wall_ns / kSecond);
  for (int i = 0; i < 8; ++i) ts[i] = static_cast<std::uint8_t>(sec >> (56 - 8 * i));
  const auto nsec = static_cast<std::uint32_t>(wall_ns % kSecond);
  for (int i = 0; i < 4; ++i) ts[8 + i] = static_cast<std::uint8_t>(nsec >> (24 - 8 * i));
  EXPECT_TRUE(noise::WriteMsg1(&st, e, from.pub, to, ss, Bytes(ts, 12), msg.data() + kInitNoise));
  macs->AddMacs(msg, now);
  return msg;
}

TEST_F(TwoDevices, UnderLoadInitiationsGetCookieRepliesAndMac2IsHonoured) {
  Configure("", "");
  auto raw = net->NewBind();
  std::uint16_t port = 0;
  ASSERT_TRUE(raw->Open(40999, &port).ok());
  const Endpoint to = MemNetwork::Loopback(51820);
  CookieGenerator macs;
  macs.Init(b.pub);
  const std::int64_t wall = 1'900'000'000LL * kSecond;
  auto send = [&](const std::vector<std::uint8_t>& m) {
    std::span<const std::uint8_t> one(m);
    ASSERT_TRUE(raw->Send(std::span<const std::span<const std::uint8_t>>(&one, 1), to).ok());
  };
  auto replies = [&](std::size_t size) {
    std::vector<std::vector<std::uint8_t>> out;
    for (const auto& d : net->Log()) {
      if (d.to_port == 40999 && d.data.size() == size) out.push_back(d.data);
    }
    return out;
  };
  // A flood of initiations that pass mac1: far more than the handshake
  // thread answers while they arrive, so its queue fills.
  std::vector<std::vector<std::uint8_t>> flood;
  for (int i = 0; i < 60; ++i)
    flood.push_back(Initiation(a, b.pub, 1000 + i, wall + i * kMilli * 30, &macs, 0));
  for (int i = 0; i < 4000; ++i) send(flood[static_cast<std::size_t>(i) % flood.size()]);
  std::vector<std::vector<std::uint8_t>> cookies;
  for (int i = 0; i < 300 && cookies.empty(); ++i) {
    std::this_thread::sleep_for(10ms);
    cookies = replies(kCookieReplySize);
  }
  ASSERT_FALSE(cookies.empty()) << "no cookie reply under load";
  EXPECT_EQ(LoadLE32(cookies.back().data()), kMsgCookieReply);
  const std::uint32_t answered = LoadLE32(cookies.back().data() + kCookieReceiver);
  EXPECT_GE(answered, 1000u);
  EXPECT_LT(answered, 1060u);

  // The handshake thread works through what the queue took of the flood.
  for (std::size_t seen = 0, i = 0; i < 300; ++i) {
    std::this_thread::sleep_for(30ms);
    const std::size_t now_seen = replies(kCookieReplySize).size();
    if (now_seen == seen) break;
    seen = now_seen;
  }

  // Still under load, a probe gets a cookie reply bound to its own mac1; the
  // next initiation carries mac2 from that cookie and is answered.
  CookieGenerator with_cookie;
  with_cookie.Init(b.pub);
  net->ClearLog();
  auto probe = Initiation(a, b.pub, 5000, wall + 10 * kSecond, &with_cookie, 0);
  send(probe);
  // The first answer of the given size and field (at `at`) naming `index`.
  auto answer = [&](std::size_t size, std::size_t at, std::uint32_t index) {
    std::optional<std::vector<std::uint8_t>> found;
    for (int i = 0; i < 300 && !found; ++i) {
      std::this_thread::sleep_for(10ms);
      for (auto& r : replies(size)) {
        if (LoadLE32(r.data() + at) == index) found = r;
      }
    }
    return found;
  };
  auto got = answer(kCookieReplySize, kCookieReceiver, 5000);
  ASSERT_TRUE(got.has_value()) << "the probe got no cookie reply";
  ASSERT_TRUE(with_cookie.ConsumeReply(*got, 0));
  net->ClearLog();
  send(Initiation(a, b.pub, 5001, wall + 11 * kSecond, &with_cookie, 0));
  EXPECT_TRUE(answer(kResponseSize, kRespReceiver, 5001).has_value())
      << "an initiation with a valid mac2 got no response under load";
  raw->Close();
}

// A peer's initiations that queued up while the device was frozen (a
// stopped process, a swapped-out or sleeping machine) arrive together on
// resume, ahead of the response to our own initiation: a burst like that is
// no load, and the handshake completes at once instead of at the retry.
TEST_F(TwoDevices, AHandshakeCompletesAtOnceBehindABurstOfQueuedInitiations) {
  Configure("", "");
  // b's response is held back until the burst has been sent.
  std::mutex held_mu;
  std::vector<Datagram> held;
  net->SetTap([&](const Datagram& d) {
    if (d.from_port != 51820 || d.data.size() != kResponseSize) return true;
    std::lock_guard lock(held_mu);
    held.push_back(d);
    return false;
  });
  const auto ping = Ping("10.77.0.2", "198.51.100.7", 1);
  ASSERT_TRUE(a.tun->Inject(ping));
  auto response_held = [&] {
    std::lock_guard lock(held_mu);
    return !held.empty();
  };
  for (int i = 0; i < 300 && !response_held(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(response_held());

  // Twenty initiations that pass a's mac1 (each costs a the whole
  // handshake's work), from a key that is no peer of a's.
  Node stranger;
  MakeKeys(&stranger);
  CookieGenerator macs;
  macs.Init(a.pub);
  auto raw = net->NewBind();
  std::uint16_t port = 0;
  ASSERT_TRUE(raw->Open(40997, &port).ok());
  const std::uint16_t a_port = a.dev->ListenPort();
  ASSERT_NE(a_port, 0);
  const std::int64_t wall = 1'900'000'000LL * kSecond;
  for (int i = 0; i < 20; ++i) {
    const auto m = Initiation(stranger, a.pub, 2000 + i, wall + i * kMilli, &macs, 0);
    std::span<const std::uint8_t> one(m);
    ASSERT_TRUE(raw->Send(std::span<const std::span<const std::uint8_t>>(&one, 1),
                          MemNetwork::Loopback(a_port))
                    .ok());
  }
  net->SetTap(nullptr);
  Datagram response;
  {
    std::lock_guard lock(held_mu);
    response = held.front();
  }
  net->Replay(response);
  // Well before the 5 s retry.
  auto got = b.tun->Take(3s);
  ASSERT_TRUE(got.has_value()) << "the handshake did not complete at once";
  EXPECT_EQ(*got, ping);
  int cookies = 0, initiations = 0;
  for (const auto& d : net->Log()) {
    if (d.from_port != a_port) continue;
    cookies += d.data.size() == kCookieReplySize;
    initiations += d.data.size() == kInitiationSize && LoadLE32(d.data.data()) == kMsgInitiation;
  }
  EXPECT_EQ(cookies, 0) << "a took the burst for load";
  EXPECT_EQ(initiations, 1);
  for (const auto& [name, n] : a.dev->Drops()) {
    if (name == "cookie_sent" || name == "rate_limited") {
      EXPECT_EQ(n, 0u) << name;
    }
  }
  raw->Close();
}

TEST_F(TwoDevices, ReplayedInitiationGetsNoSecondResponse) {
  Configure("", "");
  auto raw = net->NewBind();
  std::uint16_t port = 0;
  ASSERT_TRUE(raw->Open(40998, &port).ok());
  CookieGenerator macs;
  macs.Init(b.pub);
  const auto init = Initiation(a, b.pub, 77, 1'900'000'000LL * kSecond, &macs, 0);
  std::span<const std::uint8_t> one(init);
  auto count = [&] {
    int n = 0;
    for (const auto& d : net->Log()) n += d.to_port == 40998 && d.data.size() == kResponseSize;
    return n;
  };
  ASSERT_TRUE(raw->Send(std::span<const std::span<const std::uint8_t>>(&one, 1),
                        MemNetwork::Loopback(51820))
                  .ok());
  for (int i = 0; i < 300 && count() == 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(count(), 1);
  std::this_thread::sleep_for(50ms);  // past the flood limit
  ASSERT_TRUE(raw->Send(std::span<const std::span<const std::uint8_t>>(&one, 1),
                        MemNetwork::Loopback(51820))
                  .ok());
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(count(), 1);
  raw->Close();
}

}  // namespace
}  // namespace talvo::engine::testing

namespace talvo::engine::testing {
namespace {

std::uint64_t DropCount(Device& dev, const std::string& reason) {
  for (const auto& [name, n] : dev.Drops()) {
    if (name == reason) return n;
  }
  ADD_FAILURE() << "no drop reason " << reason;
  return 0;
}

// Waits (bounded) until the device has counted `want` drops of the reason.
bool WaitForDrops(Device& dev, const std::string& reason, std::uint64_t want) {
  for (int i = 0; i < 300; ++i) {
    if (DropCount(dev, reason) >= want) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

TEST_F(TwoDevices, DroppedPacketsAreCountedByTheirReason) {
  Configure("", "");
  RoundTrips(1);
  Device& rx = *b.dev;
  for (const auto& [name, n] : rx.Drops()) EXPECT_EQ(n, 0u) << name;

  // A transport datagram from a to b, seen once already.
  Datagram data;
  for (const auto& d : net->Log()) {
    if (d.to_port == 51820 && d.data.size() > 32 && LoadLE32(d.data.data()) == 4) data = d;
  }
  ASSERT_FALSE(data.data.empty());
  net->Replay(data);
  EXPECT_TRUE(WaitForDrops(rx, "replayed", 1));

  // The same datagram under a counter never used: the tag no longer holds.
  Datagram forged = data;
  StoreLE64(forged.data.data() + 8, 1'000'000);
  net->Replay(forged);
  EXPECT_TRUE(WaitForDrops(rx, "bad_tag", 1));

  // A receiver index of no keypair, and a datagram that is no message.
  Datagram unknown = data;
  StoreLE32(unknown.data.data() + 4, LoadLE32(data.data.data() + 4) ^ 0x5a5a5a5a);
  net->Replay(unknown);
  EXPECT_TRUE(WaitForDrops(rx, "unknown_index", 1));
  Datagram junk = data;
  junk.data.assign(3, 0xee);
  net->Replay(junk);
  EXPECT_TRUE(WaitForDrops(rx, "unknown_message", 1));

  // A source b does not accept from a, and a destination no peer of b owns.
  ASSERT_TRUE(a.tun->Inject(Ping("10.77.0.9", "198.51.100.7", 9)));
  EXPECT_TRUE(WaitForDrops(rx, "source_not_allowed", 1));
  ASSERT_TRUE(b.tun->Inject(Ping("198.51.100.7", "10.99.0.1", 9)));
  EXPECT_TRUE(WaitForDrops(rx, "no_route", 1));

  // Nothing else was dropped, and traffic still flows.
  RoundTrips(1);
  for (const auto& [name, n] : rx.Drops()) {
    if (name != "replayed" && name != "bad_tag" && name != "unknown_index" &&
        name != "unknown_message" && name != "source_not_allowed" && name != "no_route") {
      EXPECT_EQ(n, 0u) << name;
    }
  }
}

}  // namespace
}  // namespace talvo::engine::testing
