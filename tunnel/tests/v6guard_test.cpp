/*
 * Tests how outgoing IPv6 packets are answered or dropped and how other packets pass through. The
 * first half gives hand-made packets to rejectIPv6 and reads the answers back with parseV6. The
 * second half puts the guard over ScriptedTun, which hands out queued batches and records the
 * answers written to it. Guarded joins the two and Batch supplies the read buffers. A test queues
 * its batches on inner before it calls Read, because a Read with an empty script fails.
 */
#include "tunnel/v6guard.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <deque>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "tunnel/tests/ipv6_parse.h"

namespace tunnel {
namespace {

using talvo::engine::Status;
using talvo::engine::TunEvent;
using testing::parseV6;

using Bytes = std::vector<std::uint8_t>;

const char* kHost = "2001:db8:1::10";      // the machine
const char* kRemote = "2001:db8:ffff::1";  // where it wanted to go

// Network byte order, high byte first: 443 is 0x01BB and is stored as 01 BB. The caller makes sure
// that both bytes exist.
void put16(Bytes& b, std::size_t at, std::uint16_t v) {
  b[at] = static_cast<std::uint8_t>(v >> 8);
  b[at + 1] = static_cast<std::uint8_t>(v);
}
void put32(Bytes& b, std::size_t at, std::uint32_t v) {
  put16(b, at, static_cast<std::uint16_t>(v >> 16));
  put16(b, at + 2, static_cast<std::uint16_t>(v));
}

// A hand-made IPv6 packet; the payload length field is the payload's unless
// told otherwise, and the transport checksum is left as the payload has it.
Bytes v6(const char* src, const char* dst, std::uint8_t nh, const Bytes& payload,
         std::uint8_t hop = 64, std::optional<std::uint16_t> plenField = std::nullopt) {
  Bytes p(40, 0);
  // The upper four bits hold version 6; traffic class and flow label stay zero.
  p[0] = 0x60;
  put16(p, 4, plenField ? *plenField : static_cast<std::uint16_t>(payload.size()));
  p[6] = nh;
  p[7] = hop;
  // Each address takes 16 bytes, so the source fills bytes 8 to 23 and the destination 24 to 39,
  // the end of the fixed header.
  inet_pton(AF_INET6, src, &p[8]);
  inet_pton(AF_INET6, dst, &p[24]);
  p.insert(p.end(), payload.begin(), payload.end());
  return p;
}

// The defaults describe a bare SYN. In flags, FIN is 0x01, SYN 0x02, RST 0x04, PSH 0x08 and ACK
// 0x10. Keeping headerLen apart from actualHeader lets a test build a segment whose claimed header
// length is untrue.
struct Tcp {
  std::uint16_t sport = 50000, dport = 443;
  std::uint32_t seq = 0, ack = 0;
  std::uint8_t flags = 0x02;
  int headerLen = 20;  // as written into the data offset
  std::size_t data = 0;
  std::size_t actualHeader = 0;  // bytes of header present (default headerLen)
};

// The fixed fields reach up to byte 19, so at least 20 header bytes must be present. A claimed
// length of 16 therefore needs actualHeader set to 20.
Bytes tcp(const Tcp& t) {
  const std::size_t hdr = t.actualHeader ? t.actualHeader : static_cast<std::size_t>(t.headerLen);
  Bytes s(hdr + t.data, 0xAB);
  put16(s, 0, t.sport);
  put16(s, 2, t.dport);
  put32(s, 4, t.seq);
  put32(s, 8, t.ack);
  // The data offset counts 4-byte words in the upper half of the byte: 20 bytes are 5 words,
  // stored as 0x50.
  s[12] = static_cast<std::uint8_t>((t.headerLen / 4) << 4);
  s[13] = t.flags;
  put16(s, 14, 65535);
  put16(s, 16, 0);  // checksum: never looked at
  put16(s, 18, 0);
  return s;
}

Bytes ipv4(std::uint8_t tag) {
  Bytes p(28, 0);
  p[0] = 0x45;
  put16(p, 2, 28);
  p[8] = 64;
  p[9] = 17;
  p[12] = 10;
  p[15] = 2;
  p[16] = 10;
  p[19] = 1;
  p[27] = tag;
  return p;
}

// A segment with ACK gets a plain reset (0x04) whose sequence number is the acknowledgment it
// carried. One without ACK gets reset and ACK (0x14), sequence 0, acknowledging seq plus the data
// length plus one each for SYN and FIN. So SYN FIN at 1 gives 3, and two bytes without flags at 41
// give 43. The sum wraps at 32 bits: 0xFFFFFFF0 + 100 + 1 is 0x55.
TEST(V6Guard, TcpResets) {
  struct Case {
    const char* name;
    Tcp in;
    std::uint8_t hop = 64;
    std::uint32_t wantSeq, wantAck;
    std::uint8_t wantFlags;
  } cases[] = {
      {"SYN", {.seq = 1000}, 64, 0, 1001, 0x14},
      {"SYN with hop limit 0 and checksum 0", {.seq = 1000}, 0, 0, 1001, 0x14},
      {"SYN with options", {.seq = 7, .headerLen = 32}, 64, 0, 8, 0x14},
      {"ACK takes their acknowledgment",
       {.seq = 5, .ack = 0xDEADBEEF, .flags = 0x10},
       64,
       0xDEADBEEF,
       0,
       0x04},
      {"data with PSH ACK", {.seq = 5, .ack = 99, .flags = 0x18, .data = 100}, 64, 99, 0, 0x04},
      {"data and FIN without ACK wraps",
       {.seq = 0xFFFFFFF0u, .flags = 0x01, .data = 100},
       64,
       0,
       0xFFFFFFF0u + 100 + 1,
       0x14},
      {"SYN FIN", {.seq = 1, .flags = 0x03}, 64, 0, 3, 0x14},
      {"no flags at all", {.seq = 41, .flags = 0x00, .data = 2}, 64, 0, 43, 0x14},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto answer = rejectIPv6(v6(kHost, kRemote, 6, tcp(c.in), c.hop));
    ASSERT_TRUE(answer);
    auto r = parseV6(*answer);
    EXPECT_EQ(r.error, "");
    // 40 bytes of IPv6 header and 20 of TCP header: the reset carries no options and no data.
    EXPECT_EQ(answer->size(), 60u);
    EXPECT_EQ(r.src, kRemote);
    EXPECT_EQ(r.dst, kHost);
    EXPECT_EQ(r.hopLimit, 64);
    EXPECT_EQ(r.nextHeader, 6);
    EXPECT_TRUE(r.checksumOk);
    // The ports swap along with the addresses, or the sender's stack would not match the reset to
    // its connection.
    EXPECT_EQ(r.sport, c.in.dport);
    EXPECT_EQ(r.dport, c.in.sport);
    EXPECT_EQ(r.seq, c.wantSeq);
    EXPECT_EQ(r.ack, c.wantAck);
    EXPECT_EQ(r.flags, c.wantFlags);
    EXPECT_EQ(r.dataOffsetWords, 5);
    EXPECT_EQ(r.window, 0);
    EXPECT_EQ(r.urgent, 0);
  }
}

TEST(V6Guard, LengthFieldIsTrustedOnlyAsFarAsThePacketGoes) {
  // Claims 1000 bytes of payload, carries a bare SYN: answered as that SYN.
  auto a = rejectIPv6(v6(kHost, kRemote, 6, tcp({.seq = 9}), 64, 1000));
  ASSERT_TRUE(a);
  // Had the claimed 1000 bytes counted, 980 of them would be data and the answer would be 990.
  EXPECT_EQ(parseV6(*a).ack, 10u);
  // Claims 20 bytes but 30 follow: the segment is the 20 the field says.
  auto b = rejectIPv6(v6(kHost, kRemote, 6, tcp({.seq = 9, .data = 10}), 64, 20));
  ASSERT_TRUE(b);
  // Counting the 10 bytes past the stated end would give 20 here.
  EXPECT_EQ(parseV6(*b).ack, 10u);
  // Claims 40 bytes of a data segment but only its 20-byte header arrived.
  auto c = rejectIPv6(v6(kHost, kRemote, 6, tcp({.seq = 9, .flags = 0x00}), 64, 40));
  ASSERT_TRUE(c);
  EXPECT_EQ(parseV6(*c).ack, 9u);
}

// No answer may go to a reset or an ICMPv6 error, or two ends could keep answering each other.
// Multicast addresses, neighbour discovery and replies get none either, and neither do packets
// whose headers are cut short or contradict themselves.
TEST(V6Guard, SilentDrops) {
  struct Case {
    const char* name;
    Bytes pkt;
  } cases[] = {
      {"TCP reset", v6(kHost, kRemote, 6, tcp({.flags = 0x04}))},
      {"TCP reset with ACK", v6(kHost, kRemote, 6, tcp({.flags = 0x14}))},
      {"header length under 20", v6(kHost, kRemote, 6, tcp({.headerLen = 16, .actualHeader = 20}))},
      {"segment shorter than its header",
       v6(kHost, kRemote, 6, tcp({.headerLen = 24, .actualHeader = 20}))},
      {"TCP under 20 bytes", v6(kHost, kRemote, 6, Bytes(19, 0))},
      {"to multicast", v6(kHost, "ff02::1", 6, tcp({}))},
      {"from multicast", v6("ff05::2", kRemote, 17, Bytes(16, 0))},
      {"echo reply", v6(kHost, kRemote, 58, Bytes{129, 0, 0, 0, 0, 1, 0, 1})},
      {"neighbour solicitation", v6(kHost, kRemote, 58, Bytes(24, 0)) /* type set below */},
      {"ICMPv6 error", v6(kHost, kRemote, 58, Bytes{1, 4, 0, 0, 0, 0, 0, 0})},
      {"packet too big", v6(kHost, kRemote, 58, Bytes{2, 0, 0, 0, 0, 0, 5, 0})},
      {"empty ICMPv6", v6(kHost, kRemote, 58, Bytes{})},
      {"ICMPv6 claimed but missing", v6(kHost, kRemote, 58, Bytes{}, 64, 8)},
      {"not IPv6",
       [] {
         Bytes p = v6(kHost, kRemote, 17, Bytes(8, 0));
         p[0] = 0x45;
         return p;
       }()},
      {"39 bytes",
       [] {
         Bytes p = v6(kHost, kRemote, 59, {});
         p.pop_back();
         return p;
       }()},
      {"empty", Bytes{}},
  };
  // Byte 40 is the first after the IPv6 header, the ICMPv6 type, and 135 is neighbour
  // solicitation. The index 8 depends on the order of the cases, so a case added above that one
  // must change it.
  cases[8].pkt[40] = 135;
  for (const auto& c : cases) EXPECT_FALSE(rejectIPv6(c.pkt)) << c.name;
}

// What is neither TCP nor a silent drop gets an ICMPv6 destination unreachable that quotes the
// packet. Its size is 40 for IPv6, 8 for ICMPv6 and the quote: the small UDP packet has 40 + 12 =
// 52 bytes, so 100 in all. The total stops at 1280, the smallest MTU that IPv6 allows.
TEST(V6Guard, UnreachableForTheRest) {
  Bytes udp1500(1460, 0);
  // Changing bytes make a shifted quote show up, which a constant payload would hide.
  for (std::size_t i = 0; i < udp1500.size(); ++i) udp1500[i] = static_cast<std::uint8_t>(i * 7);
  struct Case {
    const char* name;
    Bytes pkt;
    std::size_t wantSize;
  } cases[] = {
      {"UDP of 1500 bytes", v6(kHost, kRemote, 17, udp1500), 1280},
      {"small UDP", v6(kHost, kRemote, 17, Bytes(12, 1)), 40 + 8 + 52},
      {"echo request", v6(kHost, kRemote, 58, Bytes{128, 0, 0, 0, 0, 7, 0, 1, 'h', 'i'}),
       40 + 8 + 50},
      {"hop-by-hop options header", v6(kHost, kRemote, 0, Bytes(8, 0)), 40 + 8 + 48},
      {"fragment header", v6(kHost, kRemote, 44, Bytes(8, 0)), 40 + 8 + 48},
      {"no next header, no payload", v6(kHost, kRemote, 59, Bytes{}), 40 + 8 + 40},
      {"SCTP", v6(kHost, kRemote, 132, Bytes(1300, 3)), 1280},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto answer = rejectIPv6(c.pkt);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->size(), c.wantSize);
    auto r = parseV6(*answer);
    EXPECT_EQ(r.error, "");
    EXPECT_EQ(r.src, kRemote);
    EXPECT_EQ(r.dst, kHost);
    EXPECT_EQ(r.hopLimit, 64);
    EXPECT_EQ(r.nextHeader, 58);
    EXPECT_TRUE(r.checksumOk);
    EXPECT_EQ(r.type, 1);
    // Type 1 with code 1 is "administratively prohibited".
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.unused, 0u);
    // 1280 less the 48 bytes of headers leaves 1232 for the quote.
    const std::size_t quote = std::min<std::size_t>(c.pkt.size(), 1232);
    EXPECT_EQ(r.quoted, Bytes(c.pkt.begin(), c.pkt.begin() + static_cast<long>(quote)));
  }
}

TEST(V6Guard, Checksum6) {
  // A zero payload between two zero addresses sums to the length and next
  // header alone: ~(8 + 17).
  Ipv6Bytes zero{};
  EXPECT_EQ(checksum6(zero, zero, 17, Bytes(8, 0)), static_cast<std::uint16_t>(~(8 + 17)));
  // An odd last byte is the upper byte of its word.
  EXPECT_EQ(checksum6(zero, zero, 0, Bytes{0x01}), static_cast<std::uint16_t>(~(1 + 0x0100)));
  // A sum of 0xFFFF gives 0, stored as 0.
  Bytes fill{0xFF, 0xFF - 2};  // 0xFFFD + length 2 = 0xFFFF
  EXPECT_EQ(checksum6(zero, zero, 0, fill), 0);
  // Carries fold back in: two all-ones addresses.
  Ipv6Bytes ones;
  // The two addresses make sixteen words of 0xFFFF, which sum to 0xFFFF0; folding gives 0xFFF0 +
  // 0xF = 0xFFFF. The nine-byte payload adds an odd last byte as well.
  ones.fill(0xFF);
  auto pkt = ipv6Packet(ones, ones, 58, Bytes{128, 0, 0, 0, 1, 2, 3, 4, 5});
  EXPECT_TRUE(parseV6(pkt).checksumOk);
}

TEST(V6Guard, MalformedAndTruncatedNeverCrashAndAnswersAreSound) {
  const Bytes seeds[] = {
      v6(kHost, kRemote, 6, tcp({.seq = 1, .headerLen = 60, .data = 40})),
      v6(kHost, kRemote, 17, Bytes(1400, 9)),
      v6(kHost, kRemote, 58, Bytes{128, 0, 0, 0, 0, 1, 0, 1}),
  };
  // A fixed seed repeats the same packets on each run, so a failure can be reproduced.
  std::mt19937 rng(7);
  for (const Bytes& seed : seeds) {
    // Every truncation.
    for (std::size_t n = 0; n <= seed.size(); ++n) {
      Bytes cut(seed.begin(), seed.begin() + static_cast<long>(n));
      auto a = rejectIPv6(cut);
      if (n < 40) {
        EXPECT_FALSE(a) << n;
      }
      // No answer is fine at any length, since a cut header may well be dropped. An answer that
      // does come must parse, carry a right checksum and fit in 1280 bytes.
      if (a) {
        auto r = parseV6(*a);
        EXPECT_EQ(r.error, "") << n;
        EXPECT_TRUE(r.checksumOk) << n;
        EXPECT_LE(a->size(), 1280u);
      }
    }
    // Random bytes over the seed, keeping the version so that most reach the parser.
    for (int round = 0; round < 2000; ++round) {
      Bytes m = seed;
      const int flips = 1 + static_cast<int>(rng() % 8);
      for (int i = 0; i < flips; ++i) m[rng() % m.size()] = static_cast<std::uint8_t>(rng());
      // The flips may have hit byte 0, so the version goes back in while the low four bits keep
      // what they became.
      m[0] = static_cast<std::uint8_t>(0x60 | (m[0] & 0x0F));
      // The new length runs from 0 to the full size, so damage and truncation are tried together.
      m.resize(rng() % (m.size() + 1));
      auto a = rejectIPv6(m);
      if (!a) continue;
      auto r = parseV6(*a);
      EXPECT_EQ(r.error, "");
      EXPECT_TRUE(r.checksumOk);
      EXPECT_LE(a->size(), 1280u);
    }
  }
}

// An inner device that hands out scripted batches and records writes.
class ScriptedTun : public talvo::engine::TunDevice {
 public:
  // One entry serves one Read, taken from the front. An empty entry is a read that succeeds with
  // no packets.
  std::deque<std::vector<Bytes>> batches;
  std::vector<std::pair<Bytes, std::size_t>> writes;  // whole buffer, offset
  // Counts failed reads too, and a TryRead only when a batch was queued.
  int reads = 0;
  // While this is set, Read fails with its text and leaves the queued batches alone.
  std::optional<std::string> failWith;

  int BatchSize() override { return 8; }
  // An error no real close would give shows that the guard passes on this device's own result. The
  // fixed file number, MTU and name below serve the same end.
  Status Close() override { return Status::Error("closed by test"); }
  bool WaitEvent(TunEvent* e) override {
    *e = TunEvent::kMtuUpdate;
    return true;
  }
  int File() override { return 42; }
  Status MTU(int* mtu) override {
    *mtu = 1337;
    return {};
  }
  Status Name(std::string* name) override {
    *name = "inner0";
    return {};
  }
  Status Read(std::span<std::span<std::uint8_t>> bufs, std::span<std::size_t> sizes,
              std::size_t offset, int* count) override {
    ++reads;
    *count = 0;
    if (failWith) return Status::Error(*failWith);
    if (batches.empty()) return Status::Error("script ran out");
    auto batch = std::move(batches.front());
    batches.pop_front();
    // Packets that find no buffer are lost, as the whole batch has already left the queue.
    for (std::size_t i = 0; i < batch.size() && i < bufs.size(); ++i) {
      // The packet starts at offset and the bytes before it stay as they were; sizes counts the
      // packet alone.
      std::copy(batch[i].begin(), batch[i].end(), bufs[i].begin() + static_cast<long>(offset));
      sizes[i] = batch[i].size();
      ++*count;
    }
    return {};
  }
  Status Write(std::span<std::span<std::uint8_t>> bufs, std::size_t offset, int* count) override {
    // The bytes are copied, since a span only borrows memory that the writer may reuse after the
    // call.
    for (auto b : bufs) writes.emplace_back(Bytes(b.begin(), b.end()), offset);
    *count = static_cast<int>(bufs.size());
    return {};
  }
  bool CanTryRead() override { return true; }
  Status TryRead(std::span<std::span<std::uint8_t>> bufs, std::span<std::size_t> sizes,
                 std::size_t offset, int* count) override {
    // An empty script means "nothing waiting" here, a success with count 0, whereas Read treats it
    // as a failure.
    if (batches.empty()) {
      *count = 0;
      return {};
    }
    return Read(bufs, sizes, offset, count);
  }
};

// Eight buffers, as many as ScriptedTun's BatchSize. The spans point into store, so a copied Batch
// would still have spans into the first one's buffers.
struct Batch {
  static constexpr std::size_t kOffset = 32;
  std::vector<Bytes> store = std::vector<Bytes>(8, Bytes(2048, 0xEE));
  std::vector<std::span<std::uint8_t>> spans;
  std::vector<std::size_t> sizes = std::vector<std::size_t>(8, 0);
  Batch() {
    for (auto& b : store) spans.emplace_back(b);
  }
  // Skips the headroom and takes sizes[i] bytes; i must be below the count that the read returned.
  Bytes packet(int i) const {
    auto at = store[static_cast<std::size_t>(i)].begin() + kOffset;
    return Bytes(at, at + static_cast<long>(sizes[static_cast<std::size_t>(i)]));
  }
};

struct Guarded {
  ScriptedTun* inner;
  v6guard guard;
  Guarded() : Guarded(std::make_unique<ScriptedTun>()) {}
  // inner is declared before guard and so is set first, while t still holds the device. After the
  // move it is a borrowed pointer, good only as long as the guard keeps the device.
  explicit Guarded(std::unique_ptr<ScriptedTun> t) : inner(t.get()), guard(std::move(t)) {}
};

// Four packets go in and three come out: those behind the dropped SYN move up one place, and their
// sizes must move with them.
TEST(V6Guard, BatchDropsIpv6AndCompactsInOrder) {
  Guarded g;
  const Bytes syn = v6(kHost, kRemote, 6, tcp({.seq = 77}));
  g.inner->batches.push_back({ipv4(1), syn, ipv4(2), ipv4(3)});
  Batch b;
  int n = 0;
  ASSERT_TRUE(g.guard.Read(b.spans, b.sizes, Batch::kOffset, &n).ok());
  ASSERT_EQ(n, 3);
  EXPECT_EQ(b.packet(0), ipv4(1));
  EXPECT_EQ(b.packet(1), ipv4(2));
  EXPECT_EQ(b.packet(2), ipv4(3));
  ASSERT_EQ(g.inner->writes.size(), 1u);
  const auto& [buf, offset] = g.inner->writes[0];
  // The answer is written with 16 bytes of headroom in front, so the buffer is 16 + 60 = 76 bytes
  // and the packet starts at byte 16.
  EXPECT_EQ(offset, 16u);
  ASSERT_EQ(buf.size(), 16u + 60u);
  auto r = parseV6(Bytes(buf.begin() + 16, buf.end()));
  EXPECT_TRUE(r.checksumOk);
  EXPECT_EQ(r.ack, 78u);
  EXPECT_EQ(r.flags, 0x14);
  EXPECT_EQ(g.guard.Rejected(), 1u);
}

// When filtering leaves nothing, Read goes back to the inner device instead of returning 0. The
// first two batches hold only IPv6, so the IPv4 packet arrives on the third read.
TEST(V6Guard, NeverReturnsAnEmptyBatch) {
  Guarded g;
  g.inner->batches.push_back(
      {v6(kHost, kRemote, 6, tcp({})), v6(kHost, kRemote, 58, Bytes{129, 0, 0, 0, 0, 1, 0, 1})});
  g.inner->batches.push_back({v6(kHost, "ff02::1:ff00:1", 58, Bytes{135, 0, 0, 0})});
  g.inner->batches.push_back({ipv4(9)});
  Batch b;
  int n = 0;
  ASSERT_TRUE(g.guard.Read(b.spans, b.sizes, Batch::kOffset, &n).ok());
  EXPECT_EQ(n, 1);
  EXPECT_EQ(b.packet(0), ipv4(9));
  EXPECT_EQ(g.inner->reads, 3);
  // The reset was answered; the echo reply and the solicitation were not.
  EXPECT_EQ(g.inner->writes.size(), 1u);
  // Rejected counts answers, not drops: three IPv6 packets went away and one was answered.
  EXPECT_EQ(g.guard.Rejected(), 1u);
}

// No IPv6 means no answers written and nothing counted, and even a one-byte packet keeps its
// place.
TEST(V6Guard, IPv4PassesUntouched) {
  Guarded g;
  Bytes odd = {0x00};  // not IPv6 by its first byte: kept as it is
  g.inner->batches.push_back({ipv4(1), ipv4(2), odd, ipv4(3)});
  Batch b;
  int n = 0;
  ASSERT_TRUE(g.guard.Read(b.spans, b.sizes, Batch::kOffset, &n).ok());
  ASSERT_EQ(n, 4);
  EXPECT_EQ(b.packet(0), ipv4(1));
  EXPECT_EQ(b.packet(1), ipv4(2));
  EXPECT_EQ(b.packet(2), odd);
  EXPECT_EQ(b.packet(3), ipv4(3));
  EXPECT_TRUE(g.inner->writes.empty());
  EXPECT_EQ(g.guard.Rejected(), 0u);
}

TEST(V6Guard, InnerFailureAndEmptyReadPassThrough) {
  Guarded g;
  // An inner read that is empty by itself comes back as it is. Reading on, as after a batch of
  // IPv6 alone, would meet the empty script and fail.
  g.inner->batches.push_back({});
  Batch b;
  int n = -1;
  ASSERT_TRUE(g.guard.Read(b.spans, b.sizes, Batch::kOffset, &n).ok());
  EXPECT_EQ(n, 0);
  g.inner->failWith = "tun: closed";
  auto st = g.guard.Read(b.spans, b.sizes, Batch::kOffset, &n);
  EXPECT_FALSE(st.ok());
  EXPECT_EQ(st.message(), "tun: closed");
  // The count is 0 on failure as well, so a caller that looks at it finds no packets.
  EXPECT_EQ(n, 0);
}

// TryRead filters like Read but doesn't go on until a packet is left: a batch of IPv6 alone gives
// success and 0.
TEST(V6Guard, TryReadFiltersToo) {
  Guarded g;
  g.inner->batches.push_back({v6(kHost, kRemote, 17, Bytes(8, 0))});
  Batch b;
  int n = -1;
  // Only IPv6 was waiting: nothing now, and it was answered.
  ASSERT_TRUE(g.guard.TryRead(b.spans, b.sizes, Batch::kOffset, &n).ok());
  EXPECT_EQ(n, 0);
  EXPECT_EQ(g.guard.Rejected(), 1u);
  g.inner->batches.push_back({v6(kHost, kRemote, 6, tcp({})), ipv4(5)});
  ASSERT_TRUE(g.guard.TryRead(b.spans, b.sizes, Batch::kOffset, &n).ok());
  ASSERT_EQ(n, 1);
  EXPECT_EQ(b.packet(0), ipv4(5));
  EXPECT_EQ(g.guard.Rejected(), 2u);
}

TEST(V6Guard, WriteAndTheRestGoToTheInnerDevice) {
  Guarded g;
  Bytes a = ipv4(1), c = ipv4(2);
  std::span<std::uint8_t> bufs[] = {a, c};
  int n = 0;
  // The offset of 4 has to reach the inner device unchanged, with both buffers in order.
  ASSERT_TRUE(g.guard.Write(bufs, 4, &n).ok());
  EXPECT_EQ(n, 2);
  ASSERT_EQ(g.inner->writes.size(), 2u);
  EXPECT_EQ(g.inner->writes[1].first, ipv4(2));
  EXPECT_EQ(g.inner->writes[1].second, 4u);

  int mtu = 0;
  std::string name;
  // Starts at a value other than the one the inner device reports, so the check below proves that
  // the event was passed on.
  TunEvent ev = TunEvent::kUp;
  EXPECT_EQ(g.guard.BatchSize(), 8);
  EXPECT_EQ(g.guard.File(), 42);
  EXPECT_TRUE(g.guard.MTU(&mtu).ok());
  EXPECT_EQ(mtu, 1337);
  EXPECT_TRUE(g.guard.Name(&name).ok());
  EXPECT_EQ(name, "inner0");
  EXPECT_TRUE(g.guard.WaitEvent(&ev));
  EXPECT_EQ(ev, TunEvent::kMtuUpdate);
  EXPECT_EQ(g.guard.Close().message(), "closed by test");
  EXPECT_TRUE(g.guard.CanTryRead());
}

}  // namespace
}  // namespace tunnel
