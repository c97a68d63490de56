/*
 * Proves in one process that a client and a server engine can talk and that IPv6 stays out of the
 * tunnel. selftest draws one parameter set and gives it to the client through a device record and
 * to the server as configuration text. It then injects packets at one channel device and takes
 * them from the other, comparing them byte for byte. The IPv6 probe comes last, when the tunnel is
 * known to carry traffic, so silence at the server means something. The first failure ends the
 * run, and both devices are closed on the way out.
 */
#include "tunnel/selftest.h"

#include <chrono>
#include <random>
#include <set>
#include <vector>

#include "tunnel/config.h"
#include "tunnel/engine/bind_std.h"
#include "tunnel/engine/channel_tun.h"
#include "tunnel/engine/device.h"
#include "tunnel/engine/icmp.h"
#include "tunnel/json.h"
#include "tunnel/keys.h"

namespace tunnel {
namespace {

using namespace std::chrono_literals;

constexpr auto kPacketWait = 6s;
constexpr auto kRefusalWait = 3s;
// A passing run waits this out in full, since success here is that no packet comes.
constexpr auto kLeakWait = 300ms;
// The progress line after the loop spells this number out as 3, so the two change together.
constexpr int kRoundTrips = 3;

std::string hex(const Key32& k) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (uint8_t b : k) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

std::vector<uint8_t> echo(const char* src, const char* dst, uint16_t seq, bool reply) {
  engine::IcmpEcho e;
  engine::ParseIpv4(src, &e.src);
  engine::ParseIpv4(dst, &e.dst);
  e.reply = reply;
  e.id = 0x7a1b;
  e.seq = seq;
  // The sequence number fills the payload too, so a packet left over from an earlier round fails
  // the whole-packet comparison.
  e.payload.assign(32, static_cast<uint8_t>(seq));
  return engine::BuildIcmpEcho(e);
}

// A TCP SYN to an IPv6 host, as the machine would send it: hop limit 0 and
// checksum 0, which the guard does not look at.
std::vector<uint8_t> ipv6Probe() {
  // 40 bytes of IPv6 header and 20 of TCP header, with no data.
  std::vector<uint8_t> p(60, 0);
  p[0] = 0x60;
  p[5] = 20;  // payload length
  p[6] = 6;   // TCP
  p[7] = 0;   // hop limit
  auto src = *platform::IpAddr::parse(kTunnelAddress6);
  auto dst = *platform::IpAddr::parse(kSelftestRemote6);
  std::copy(src.bytes.begin(), src.bytes.end(), p.begin() + 8);
  std::copy(dst.bytes.begin(), dst.bytes.end(), p.begin() + 24);
  // The upper four bits count 4-byte words: 5 words are the 20 bytes of a TCP header without
  // options.
  p[40 + 12] = 0x50;  // data offset 5
  p[40 + 13] = 0x02;  // SYN
  return p;
}

// Closes a device on every way out.
struct Closer {
  engine::Device* dev;
  ~Closer() {
    if (dev) dev->Close();
  }
};

}  // namespace

std::map<std::string, int64_t> drawParams(uint64_t seed) {
  // All values come from one generator in a fixed order, so adding or moving a draw changes what a
  // given seed yields.
  std::mt19937_64 rng(seed);
  auto draw = [&rng](int64_t lo, int64_t hi) {
    return std::uniform_int_distribution<int64_t>(lo, hi)(rng);
  };
  std::map<std::string, int64_t> p;
  p["jc"] = draw(4, 8);
  p["jmin"] = draw(40, 80);
  // Keeps jmax at least 20 above jmin: a jmin of 40 allows 60 to 160.
  p["jmax"] = draw(p["jmin"] + 20, p["jmin"] + 120);
  p["s1"] = draw(15, 120);
  // An initiation and a response of the same size could not be told apart.
  do {
    // With s1 = 20, an s2 of 76 is thrown back and drawn again.
    p["s2"] = draw(15, 120);
  } while (p["s2"] == p["s1"] + 56);
  // The set makes the four header values distinct but also sorts them; the shuffle below removes
  // that order.
  std::set<int64_t> headers;
  while (headers.size() < 4) headers.insert(draw(5, 2147483646));
  std::vector<int64_t> h(headers.begin(), headers.end());
  std::shuffle(h.begin(), h.end(), rng);
  p["h1"] = h[0];
  p["h2"] = h[1];
  p["h3"] = h[2];
  p["h4"] = h[3];
  return p;
}

std::string durationText(std::chrono::nanoseconds d) {
  // Half a millisecond is added before the truncating division, so 999.6 ms becomes 1000 and
  // prints as "1s".
  int64_t ms = (d.count() + 500'000) / 1'000'000;
  if (ms < 1000) return std::to_string(ms) + "ms";
  std::string frac = std::to_string(ms % 1000);
  // Restores the zeros that to_string drops: 1040 ms leaves "40", padded to "040" and trimmed to
  // "04", giving "1.04s".
  frac.insert(0, 3 - frac.size(), '0');
  while (!frac.empty() && frac.back() == '0') frac.pop_back();
  return std::to_string(ms / 1000) + (frac.empty() ? "" : "." + frac) + "s";
}

MaybeError selftest(const std::function<void(std::string_view)>& out, const SelftestOptions& opts) {
  auto serverKeys = newKeyPair();
  if (!serverKeys) return serverKeys.error();
  auto clientKeys = newKeyPair();
  if (!clientKeys) return clientKeys.error();

  // A free UDP port: one the system hands out, given back at once. The
  // test's sockets listen on loopback alone: nothing of it is reachable
  // from another host.
  uint16_t port = 0;
  {
    engine::StdBind probe(engine::Listen::kLoopback);
    if (auto st = probe.Open(0, &port); !st.ok()) return Error{st.message()};
    probe.Close();
  }

  uint64_t seed =
      opts.seed
          ? *opts.seed
          : static_cast<uint64_t>(std::chrono::system_clock::now().time_since_epoch().count());
  std::map<std::string, int64_t> params = drawParams(seed);

  json::Out server = json::Out::object();
  server["publicKey"] = base64(serverKeys->publicKey.data(), 32);
  server["endpoint"] = format("127.0.0.1:%d", port);
  server["mtu"] = 1280;
  for (const auto& [k, v] : params) server[k] = v;
  // The client's settings go through ConfigFromDevice, so the run covers that conversion as well
  // as the engine.
  json::Out record = json::Out::object();
  record["deviceId"] = "selftest";
  record["address"] = std::string(kSelftestAddress) + "/32";
  record["dns"] = kDefaultDNS;
  record["server"] = server;
  auto cfg = ConfigFromDevice(*json::dump(record), base64(clientKeys->privateKey.data(), 32));
  if (!cfg) return errorf("config: %w", cfg.error());

  std::string line = "params: map[";
  bool first = true;
  for (const auto& [k, v] : params) {
    line += (first ? "" : " ") + k + ":" + std::to_string(v);
    first = false;
  }
  out(line + "]\n");

  engine::Logger logger;
  logger.error = [&out](std::string_view m) { out("awg: " + std::string(m) + "\n"); };

  auto serverTunOwned = std::make_unique<engine::ChannelTun>(1280, "selftest-server");
  // The device takes ownership of the channel; this pointer is kept for injecting and taking
  // packets and must not be used once the device is destroyed.
  engine::ChannelTun* serverTun = serverTunOwned.get();
  engine::Device serverDev(std::move(serverTunOwned),
                           std::make_unique<engine::StdBind>(engine::Listen::kLoopback), logger);
  Closer closeServer{&serverDev};
  // A copy, so that tampering reaches the server alone and leaves the two ends with different
  // parameters.
  std::map<std::string, int64_t> serverParams = params;
  if (opts.tamperServer) opts.tamperServer(serverParams);
  std::string text = format("private_key=%s\nlisten_port=%d\n", hex(serverKeys->privateKey), port);
  for (const char* k : {"jc", "jmin", "jmax", "s1", "s2", "h1", "h2", "h3", "h4"}) {
    // A name that tamperServer erased is inserted again by the lookup and sent as 0.
    text += format("%s=%v\n", k, serverParams[k]);
  }
  // Lines after public_key describe that peer, so the interface's own settings have to come before
  // it.
  text += format("public_key=%s\nallowed_ip=%s/32\n", hex(clientKeys->publicKey), kSelftestAddress);
  if (auto st = serverDev.IpcSet(text); !st.ok()) return errorf("server config: %w", st.message());
  if (auto st = serverDev.Up(); !st.ok()) return Error{st.message()};

  auto clientTunOwned = std::make_unique<engine::ChannelTun>(1280, "selftest-client");
  engine::ChannelTun* clientTun = clientTunOwned.get();
  // The guard sits between the channel and the engine, so whatever clientTun injects meets the
  // guard first.
  engine::Device clientDev(opts.guard(std::move(clientTunOwned)),
                           std::make_unique<engine::StdBind>(engine::Listen::kLoopback), logger);
  Closer closeClient{&clientDev};  // declared last: closed first
  if (auto st = clientDev.IpcSet(cfg->UAPI()); !st.ok()) {
    return errorf("client config: %w", st.message());
  }
  if (auto st = clientDev.Up(); !st.ok()) return Error{st.message()};

  auto began = std::chrono::steady_clock::now();
  for (int i = 0; i < kRoundTrips; ++i) {
    auto there = echo(kSelftestAddress, kSelftestRemote4, static_cast<uint16_t>(i), false);
    clientTun->Inject(there);
    // The first of these waits also has to cover the handshake.
    auto got = serverTun->Take(kPacketWait);
    if (!got) return Error{"no packet reached the server (handshake failed?)"};
    if (*got != there) return Error{"server got a different packet"};
    auto back = echo(kSelftestRemote4, kSelftestAddress, static_cast<uint16_t>(i), true);
    serverTun->Inject(back);
    auto answer = clientTun->Take(kPacketWait);
    if (!answer) return Error{"no answer reached the client"};
    if (*answer != back) return Error{"client got a different packet"};
  }
  out("handshake + 3 round trips through AmneziaWG in " +
      durationText(std::chrono::steady_clock::now() - began) + "\n");

  if (clientDev.IpcGet().find("last_handshake_time_sec=") == std::string::npos) {
    return Error{"no handshake recorded"};
  }

  clientTun->Inject(ipv6Probe());
  auto refusal = clientTun->Take(kRefusalWait);
  if (!refusal) return Error{"IPv6 was not refused"};
  // The size test comes first because the others index into the packet. Byte 6 is the next header
  // (6 is TCP), and byte 53 is 40 + 13, the TCP flags, where 0x04 is RST.
  if (refusal->size() < 60 || (*refusal)[6] != 6 || ((*refusal)[53] & 0x04) == 0) {
    return Error{"expected a TCP RST for IPv6"};
  }
  // The reset alone would not show that the probe was held back; it could have been answered and
  // forwarded as well.
  if (serverTun->Take(kLeakWait)) return Error{"IPv6 leaked into the tunnel"};
  out("IPv6 refused locally (TCP RST), nothing leaked into the tunnel\n");
  return std::nullopt;
}

}  // namespace tunnel
