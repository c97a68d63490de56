#include "tunnel/engine/receive_delay.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "tunnel/engine/bytes.h"

namespace talvo::engine {
namespace {

constexpr std::int64_t kUs = 1000;
constexpr std::int64_t kMs = 1000 * kUs;

using Verdict = ReceiveDelay::Verdict;

// An IPv4 packet of one flow (its source port), `len` bytes.
std::vector<std::uint8_t> Packet(std::uint16_t sport, std::size_t len, std::uint8_t ecn = 0) {
  std::vector<std::uint8_t> p(len, 0);
  p[0] = 0x45;
  p[1] = ecn;
  StoreBe16(&p[2], static_cast<std::uint16_t>(len));
  p[8] = 64;
  p[9] = 6;
  const std::uint8_t src[4] = {10, 0, 0, 1}, dst[4] = {10, 0, 0, 2};
  std::memcpy(&p[12], src, 4);
  std::memcpy(&p[16], dst, 4);
  std::uint32_t sum = 0;
  for (int i = 0; i < 20; i += 2) sum += LoadBe16(&p[i]);
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  StoreBe16(&p[10], static_cast<std::uint16_t>(~sum));
  StoreBe16(&p[20], sport);
  StoreBe16(&p[22], 5201);
  return p;
}

bool HeaderChecksumOk(const std::vector<std::uint8_t>& p) {
  std::uint32_t sum = 0;
  for (int i = 0; i < 20; i += 2) sum += LoadBe16(&p[i]);
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return sum == 0xffff;
}

constexpr std::uint16_t kBulkPort = 40000, kTickPort = 27015, kOtherPort = 41000;

// A batch as a bulk transfer fills the socket: the bulk flow's full-size
// packets with a game's tick of four small datagrams among them.
struct Batch {
  std::vector<std::vector<std::uint8_t>> packets;
  std::vector<std::uint16_t> ports;
  void Add(std::uint16_t port, std::size_t len, std::uint8_t ecn = 0) {
    packets.push_back(Packet(port, len, ecn));
    ports.push_back(port);
  }
  static Batch Mixed(std::uint8_t bulk_ecn = 0) {
    Batch b;
    for (int i = 0; i < 100; ++i) {
      b.Add(kBulkPort, 1400, bulk_ecn);
      if (i % 25 == 5) b.Add(kTickPort, 300);  // a tick: four datagrams
    }
    return b;
  }
  std::vector<ReceiveDelay::Packet> View(std::int64_t wait) {
    std::vector<ReceiveDelay::Packet> v;
    for (auto& p : packets) v.push_back({p.data(), p.size(), wait});
    return v;
  }
};

ReceiveDelay MakeDelay() {
  ReceiveDelay::Options o;
  o.seed = 99;
  return ReceiveDelay(o);
}

// Runs the same batch for `duration` every 100 us with the socket's wait
// at `wait`; gives the verdicts of every batch.
std::vector<std::vector<Verdict>> JudgeFor(ReceiveDelay& d, Batch& b, std::int64_t wait,
                                           std::int64_t duration, std::int64_t start = 0) {
  std::vector<std::vector<Verdict>> all;
  for (std::int64_t t = start; t < start + duration; t += 100 * kUs) {
    std::vector<Verdict> v;
    d.Judge(b.View(wait), t, &v);
    all.push_back(v);
  }
  return all;
}

TEST(ReceiveDelay, LightFlowsGoFirstAndShortWaitsLoseNothing) {
  // Waits below the target, or a queue above it for less than an interval
  // (a burst), or no arrival stamps at all: nothing is taken.
  const struct {
    const char* what;
    std::int64_t wait;
    std::int64_t duration;
  } cases[] = {
      {"short waits", 200 * kUs, 200 * kMs},
      {"a burst shorter than the interval", 3 * kMs, 9 * kMs},
      {"no arrival stamps", -1, 200 * kMs},
  };
  for (const auto& c : cases) {
    ReceiveDelay d = MakeDelay();
    Batch b = Batch::Mixed();
    for (const auto& v : JudgeFor(d, b, c.wait, c.duration)) {
      ASSERT_EQ(v.size(), b.packets.size());
      for (std::size_t i = 0; i < v.size(); ++i) {
        EXPECT_EQ(v[i], b.ports[i] == kTickPort ? Verdict::kLight : Verdict::kBulk)
            << c.what << ", packet " << i;
      }
    }
    EXPECT_EQ(d.counters().drops, 0u) << c.what;
  }
}

TEST(ReceiveDelay, AStandingQueueCostsTheBulkFlowAndNeverTheGame) {
  ReceiveDelay d = MakeDelay();
  Batch b = Batch::Mixed();
  // Above the target for a whole interval: packets go, at a rate that
  // rises while the queue stands.
  auto all = JudgeFor(d, b, 2 * kMs, 100 * kMs);
  std::size_t dropped = 0, first_half = 0;
  for (std::size_t r = 0; r < all.size(); ++r) {
    for (std::size_t i = 0; i < all[r].size(); ++i) {
      if (all[r][i] != Verdict::kDrop) continue;
      EXPECT_EQ(b.ports[i], kBulkPort) << "batch " << r << ", packet " << i;
      ++dropped;
      if (r < all.size() / 2) ++first_half;
    }
    // Never more than every other packet of the flow in one batch.
    std::size_t in_batch = 0;
    for (auto v : all[r]) in_batch += v == Verdict::kDrop;
    EXPECT_LE(in_batch, 50u);
  }
  EXPECT_GT(dropped, 0u);
  EXPECT_EQ(dropped, d.counters().drops);
  EXPECT_LT(first_half, dropped - first_half) << "the rate rises while the queue stands";
  // The queue goes away: the drops stop at once.
  const std::uint64_t before = d.counters().drops;
  JudgeFor(d, b, 100 * kUs, 50 * kMs, 100 * kMs);
  EXPECT_EQ(d.counters().drops, before);
}

TEST(ReceiveDelay, EcnCapableBulkIsMarkedNotDropped) {
  ReceiveDelay d = MakeDelay();
  Batch b = Batch::Mixed(/*bulk_ecn=*/2);
  for (const auto& v : JudgeFor(d, b, 2 * kMs, 100 * kMs)) {
    for (auto x : v) EXPECT_NE(x, Verdict::kDrop);
  }
  EXPECT_EQ(d.counters().drops, 0u);
  EXPECT_GT(d.counters().ecn_marks, 0u);
  std::size_t marked = 0;
  for (std::size_t i = 0; i < b.packets.size(); ++i) {
    if ((b.packets[i][1] & 3) == 3) {
      ++marked;
      EXPECT_EQ(b.ports[i], kBulkPort);
    }
    EXPECT_TRUE(HeaderChecksumOk(b.packets[i])) << "packet " << i;
  }
  EXPECT_GT(marked, 0u);
}

TEST(ReceiveDelay, NoFlowThatCannotBeABacklogIsTakenFrom) {
  // The socket's wait stands (the machine is full and the engine slow),
  // but no flow brought enough to be the cause: nothing is dropped.
  const struct {
    const char* what;
    int count;
    std::size_t len;
    bool one_flow;
  } cases[] = {
      {"many players' ticks through one server", 40, 600, false},
      {"a game's burst of 64 datagrams", 64, 200, true},
      {"the 47 fragments of a 60,000-byte datagram", 47, 1280, true},
  };
  for (const auto& c : cases) {
    ReceiveDelay d = MakeDelay();
    Batch b;
    for (int i = 0; i < c.count; ++i)
      b.Add(static_cast<std::uint16_t>(kOtherPort + (c.one_flow ? 0 : i)), c.len);
    JudgeFor(d, b, 3 * kMs, 100 * kMs);
    EXPECT_EQ(d.counters().drops, 0u) << c.what;
  }
}

}  // namespace
}  // namespace talvo::engine
