#include "tunnel/engine/flow_queue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <vector>

#include "tunnel/engine/bytes.h"

namespace talvo::engine {
namespace {

constexpr std::int64_t kUs = 1000;
constexpr std::int64_t kMs = 1000 * kUs;

struct Spec {
  std::uint8_t proto = 17;
  std::uint16_t sport = 1000, dport = 2000;
  std::size_t len = 1280;
  std::uint8_t ecn = 0;
  std::uint16_t frag = 0;  // flags and offset word (0x2000: more fragments)
  std::uint16_t id = 1;
  bool v6 = false;
};

std::uint16_t HeaderChecksum(const std::uint8_t* p) {
  std::uint32_t sum = 0;
  for (int i = 0; i < 20; i += 2) sum += LoadBe16(p + i);
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<std::uint16_t>(~sum);
}

std::vector<std::uint8_t> Packet(const Spec& s, std::uint32_t seq) {
  std::vector<std::uint8_t> p(s.len, 0);
  std::size_t l4 = 20;
  if (s.v6) {
    l4 = 40;
    p[0] = 0x60 | static_cast<std::uint8_t>(s.ecn >> 2);
    p[1] = static_cast<std::uint8_t>((s.ecn & 3) << 4);
    StoreBe16(&p[4], static_cast<std::uint16_t>(s.len - 40));
    p[6] = s.proto;
    p[7] = 64;
    p[8] = 0xfd;
    p[23] = 1;
    p[24] = 0xfd;
    p[39] = 2;
  } else {
    p[0] = 0x45;
    p[1] = s.ecn;
    StoreBe16(&p[2], static_cast<std::uint16_t>(s.len));
    StoreBe16(&p[4], s.id);
    StoreBe16(&p[6], s.frag);
    p[8] = 64;
    p[9] = s.proto;
    const std::uint8_t src[4] = {10, 0, 0, 1}, dst[4] = {10, 0, 0, 2};
    std::memcpy(&p[12], src, 4);
    std::memcpy(&p[16], dst, 4);
    StoreBe16(&p[10], HeaderChecksum(p.data()));
  }
  StoreBe16(&p[l4], s.sport);
  StoreBe16(&p[l4 + 2], s.dport);
  StoreBe32(&p[l4 + 8], seq);  // where the tests read their sequence back
  return p;
}

std::uint32_t Seq(const std::uint8_t* p) { return LoadBe32(p + ((p[0] >> 4) == 6 ? 48 : 28)); }

// Packets live in slots that the fixture owns, as the engine's buffers do.
class QueueFixture {
 public:
  explicit QueueFixture(FlowQueue::Options o = {}, std::uint32_t slots = 1024)
      : slots_(slots), queue_(slots, WithSeed(o)) {
    for (std::uint32_t i = slots; i > 0; --i) free_.push_back(i - 1);
  }
  // Queues a packet of `flow`; false when no slot is free.
  bool Push(int flow, const Spec& s, std::int64_t now) {
    if (free_.empty()) return false;
    const std::uint32_t slot = free_.back();
    free_.pop_back();
    slots_[slot] = Packet(s, next_seq_[flow]++);
    flow_of_[slot] = flow;
    std::vector<std::uint32_t> dropped;
    queue_.Enqueue(slot, slots_[slot].data(), slots_[slot].size(), now, &dropped);
    Dropped(dropped);
    return true;
  }
  // The next packet: its flow, or -1 when the queue is empty.
  int Pop(std::int64_t now, FlowQueue::Item* item = nullptr) {
    FlowQueue::Item it;
    std::vector<std::uint32_t> dropped;
    const bool got = queue_.Dequeue(now, &it, &dropped);
    Dropped(dropped);
    if (!got) return -1;
    EXPECT_EQ(it.pkt, slots_[it.slot].data());
    last_ = slots_[it.slot];
    free_.push_back(it.slot);
    queue_.Done(it.flow);  // sent at once
    if (item) *item = it;
    return flow_of_[it.slot];
  }
  // The next packet of the current round, left out until Done: its flow,
  // or -1 when the round can take nothing.
  int Take(std::int64_t now, bool new_only, FlowQueue::Item* item) {
    std::vector<std::uint32_t> dropped;
    const bool got = queue_.Dequeue(now, item, &dropped, new_only);
    Dropped(dropped);
    return got ? flow_of_[item->slot] : -1;
  }
  // A packet that Take gave has been sent: its sequence number.
  std::uint32_t Done(const FlowQueue::Item& it) {
    const std::uint32_t seq = Seq(slots_[it.slot].data());
    free_.push_back(it.slot);
    queue_.Done(it.flow);
    return seq;
  }
  const std::vector<std::uint8_t>& last() const { return last_; }
  FlowQueue& queue() { return queue_; }
  std::map<int, int>& drops() { return drops_; }
  std::vector<std::uint32_t>& dropped_seqs(int flow) { return dropped_seqs_[flow]; }

 private:
  static FlowQueue::Options WithSeed(FlowQueue::Options o) {
    if (o.seed == 0) o.seed = 12345;
    return o;
  }
  void Dropped(const std::vector<std::uint32_t>& dropped) {
    for (std::uint32_t slot : dropped) {
      ++drops_[flow_of_[slot]];
      dropped_seqs_[flow_of_[slot]].push_back(Seq(slots_[slot].data()));
      free_.push_back(slot);
    }
  }
  std::vector<std::vector<std::uint8_t>> slots_;
  std::map<std::uint32_t, int> flow_of_;
  std::map<int, std::uint32_t> next_seq_;
  std::map<int, int> drops_;
  std::map<int, std::vector<std::uint32_t>> dropped_seqs_;
  std::vector<std::uint32_t> free_;
  std::vector<std::uint8_t> last_;
  FlowQueue queue_;
};

const Spec kBulk{6, 40000, 5201, 1280};
const Spec kGame{17, 50000, 27015, 300};

TEST(FlowQueue, SparseFlowIsServedBeforeABacklog) {
  QueueFixture q;
  for (int i = 0; i < 200; ++i) ASSERT_TRUE(q.Push(0, kBulk, 0));
  // The bulk flow's first turn, then it keeps a backlog.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(q.Pop(10 * kUs), 0);
  ASSERT_TRUE(q.Push(1, kGame, 20 * kUs));
  FlowQueue::Item it;
  EXPECT_EQ(q.Pop(30 * kUs, &it), 1);
  EXPECT_TRUE(it.sparse);
  EXPECT_EQ(q.Pop(40 * kUs, &it), 0);
  EXPECT_FALSE(it.sparse);
  // A game's burst of several datagrams in one tick goes out whole, ahead.
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(q.Push(1, kGame, 50 * kUs));
  for (int i = 0; i < 4; ++i) EXPECT_EQ(q.Pop(60 * kUs), 1) << i;
  EXPECT_EQ(q.Pop(60 * kUs), 0);
}

// A tick's datagrams reach the queue a few microseconds apart, so the
// first is often taken alone; the rest belong to the same turn ahead.
TEST(FlowQueue, ATicksLaterDatagramsStayAheadWhileItsQuantumLasts) {
  // A backlog of small packets, left among the old flows with most of a
  // turn to go.
  Spec bulk = kBulk;
  bulk.len = 300;
  QueueFixture q;
  for (int i = 0; i < 400; ++i) ASSERT_TRUE(q.Push(0, bulk, 0));
  for (int i = 0; i < 7; ++i) EXPECT_EQ(q.Pop(10 * kUs), 0);
  ASSERT_TRUE(q.Push(1, kGame, 20 * kUs));
  EXPECT_EQ(q.Pop(20 * kUs), 1);
  EXPECT_EQ(q.Pop(21 * kUs), 0);  // the tick's flow is empty for now
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(q.Push(1, kGame, 22 * kUs));
  // Beside a round that is being sealed, only new flows are taken.
  q.queue().BeginRound();
  FlowQueue::Item it;
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(q.Take(23 * kUs, true, &it), 1) << i;
    EXPECT_TRUE(it.sparse);
    q.Done(it);
  }

  // A flow that sends more than its share, in bursts that the queue keeps
  // catching up with, is not new each time it comes back: it gets one
  // quantum ahead per round among the backlogs, and then its share.
  std::map<int, std::size_t> bytes;
  std::int64_t t = 30 * kUs;
  for (int i = 0; i < 300; ++i, t += kUs) {
    for (int k = 0; k < 2; ++k) ASSERT_TRUE(q.Push(1, kGame, t));
    for (int k = 0; k < 3; ++k) {
      const int f = q.Pop(t);
      ASSERT_GE(f, 0);
      bytes[f] += (f == 0 ? bulk : kGame).len;
    }
  }
  // Were it new each time, the bulk flow would get half of the game's bytes.
  EXPECT_GT(bytes[0], 0.6 * bytes[1]) << bytes[0] << " " << bytes[1];
  EXPECT_GT(bytes[1], 0u);
}

// The sending side shortens its rounds while a game ticks beside a
// transfer, and only then.
TEST(FlowQueue, TellsWhenASparseFlowWentBesideABacklog) {
  const std::int64_t never = QueueFixture().queue().sparse_beside_backlog();
  {
    // A transfer alone that keeps draining the queue.
    QueueFixture q;
    for (int i = 0; i < 50; ++i) {
      ASSERT_TRUE(q.Push(0, kBulk, i * kUs));
      if (i % 3 == 0) {
        ASSERT_TRUE(q.Push(0, kBulk, i * kUs));
      }
      while (q.Pop(i * kUs) >= 0) {
      }
    }
    EXPECT_EQ(q.queue().sparse_beside_backlog(), never);
  }
  {
    QueueFixture q;
    for (int i = 0; i < 50; ++i) ASSERT_TRUE(q.Push(0, kBulk, 0));
    for (int i = 0; i < 3; ++i) EXPECT_EQ(q.Pop(10 * kUs), 0);
    EXPECT_EQ(q.queue().sparse_beside_backlog(), never);
    ASSERT_TRUE(q.Push(1, kGame, 20 * kUs));
    EXPECT_EQ(q.Pop(30 * kUs), 1);
    EXPECT_EQ(q.Pop(40 * kUs), 0);
    EXPECT_EQ(q.queue().sparse_beside_backlog(), 40 * kUs);
  }
}

TEST(FlowQueue, OrderWithinEachFlowIsKept) {
  // Flows of every kind, their packets interleaved; fragments of one
  // datagram (the first with ports, the rest without) belong together.
  const std::vector<Spec> flows = {
      kBulk,
      kGame,
      {17, 50000, 27015, 1280, 0, 0x2000, 7},  // first fragment of datagram 7
      {17, 0, 0, 1280, 0, 0x2000 | 160, 7},    // a middle one (no ports in it)
      {6, 1, 2, 1000, 0, 0, 1, true},          // IPv6 TCP
      {1, 0, 0, 84},                           // ICMP
  };
  QueueFixture q;
  std::int64_t t = 0;
  for (int round = 0; round < 50; ++round) {
    for (int f = 0; f < static_cast<int>(flows.size()); ++f) {
      if ((round + f) % 3 != 0) {
        ASSERT_TRUE(q.Push(f, flows[static_cast<std::size_t>(f)], t));
      }
    }
    t += kUs;
  }
  // Fragments 2 and 3 are one flow: their combined order must hold, so
  // read them as one.
  std::map<int, std::vector<std::uint32_t>> seen;
  std::vector<int> frag_order;
  for (int f; (f = q.Pop(t)) >= 0;) {
    if (f == 2 || f == 3) frag_order.push_back(f);
    seen[f].push_back(Seq(q.last().data()));
  }
  EXPECT_TRUE(q.drops().empty());
  for (auto& [f, seqs] : seen) {
    EXPECT_TRUE(std::is_sorted(seqs.begin(), seqs.end())) << "flow " << f;
    EXPECT_EQ(seqs.size(), 33u + (f % 3 == 1 ? 1u : 0u)) << "flow " << f;
  }
  // Pushed alternately within a round (2 before 3); the queue keeps that.
  std::vector<int> pushed;
  for (int round = 0; round < 50; ++round) {
    for (int f : {2, 3}) {
      if ((round + f) % 3 != 0) pushed.push_back(f);
    }
  }
  EXPECT_EQ(frag_order, pushed);
}

TEST(FlowQueue, BacklogsShareAndNoneStarves) {
  QueueFixture q;
  std::map<int, int> served;
  std::int64_t t = 0;
  for (int i = 0; i < 60; ++i) {
    for (int f = 0; f < 3; ++f) {
      Spec s = kBulk;
      s.sport = static_cast<std::uint16_t>(40000 + f);
      s.len = f == 2 ? 600 : 1280;  // a flow of small packets gets its bytes, not its packets
      ASSERT_TRUE(q.Push(f, s, t));
    }
  }
  for (int i = 0; i < 1500; ++i) {
    t += 10 * kUs;
    if (i % 20 == 0) {
      ASSERT_TRUE(q.Push(3, kGame, t));  // a game ticking meanwhile
    }
    // Keep each backlog standing, well under the delay target.
    const int f = q.Pop(t);
    ASSERT_GE(f, 0);
    ++served[f];
    if (f < 3) {
      Spec s = kBulk;
      s.sport = static_cast<std::uint16_t>(40000 + f);
      s.len = f == 2 ? 600 : 1280;
      ASSERT_TRUE(q.Push(f, s, t));
    }
  }
  EXPECT_EQ(served[3], 75);  // every tick
  const int bytes0 = served[0] * 1280, bytes1 = served[1] * 1280, bytes2 = served[2] * 600;
  for (int b : {bytes0, bytes1, bytes2}) {
    EXPECT_GT(b, 0.8 * (bytes0 + bytes1 + bytes2) / 3) << bytes0 << " " << bytes1 << " " << bytes2;
  }
}

TEST(FlowQueue, AStandingQueueIsMarkedOrDropped) {
  struct Case {
    const char* name;
    std::uint8_t ecn;
    bool v6;
    bool marks;
  };
  const Case cases[] = {
      {"not ECN-capable: dropped", 0, false, false},
      {"ECT(0): marked", 2, false, true},
      {"ECT(1): marked", 1, false, true},
      {"IPv6 ECT(0): marked", 2, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QueueFixture q;
    Spec bulk = kBulk;
    bulk.ecn = c.ecn;
    bulk.v6 = c.v6;
    // A backlog of 30 packets that the sender keeps up (one in for each
    // out, 100 us apart): a 3 ms standing queue.
    std::int64_t t = 0;
    for (int i = 0; i < 30; ++i) ASSERT_TRUE(q.Push(0, bulk, t));
    int marked = 0, game = 0;
    std::int64_t first_signal = -1;
    for (int i = 0; i < 2000; ++i) {
      t += 100 * kUs;
      if (i % 50 == 0) {
        ASSERT_TRUE(q.Push(1, kGame, t));
      }
      const int before = q.drops()[0];
      FlowQueue::Item it;
      const int f = q.Pop(t, &it);
      ASSERT_GE(f, 0);
      if (f == 1) {
        ++game;
        continue;
      }
      const std::vector<std::uint8_t>& p = q.last();
      const int ecn = c.v6 ? (p[1] >> 4) & 3 : p[1] & 3;
      if (ecn == 3) {
        ++marked;
        if (!c.v6) {
          EXPECT_EQ(HeaderChecksum(p.data()), 0) << "IPv4 checksum after the mark";
        }
      }
      if ((ecn == 3 || q.drops()[0] > before) && first_signal < 0) first_signal = t;
      // Replace what left (sent or dropped), so the queue stands.
      for (int k = 0; k < 1 + q.drops()[0] - before; ++k) ASSERT_TRUE(q.Push(0, bulk, t));
    }
    EXPECT_EQ(game, 40);
    EXPECT_EQ(q.drops()[1], 0) << "the game's packets are never dropped";
    // Nothing before the delay stood a whole interval, then a signal.
    ASSERT_GT(first_signal, 0);
    EXPECT_GE(first_signal, 20 * kMs);
    EXPECT_LT(first_signal, 40 * kMs);
    if (c.marks) {
      EXPECT_GT(marked, 5);
      EXPECT_EQ(q.drops()[0], 0);
      EXPECT_EQ(q.queue().counters().ecn_marks, static_cast<std::uint64_t>(marked));
    } else {
      EXPECT_EQ(marked, 0);
      EXPECT_GT(q.drops()[0], 5);
      EXPECT_EQ(q.queue().counters().delay_drops, static_cast<std::uint64_t>(q.drops()[0]));
    }
  }
}

TEST(FlowQueue, ShortWaitsAndBurstsAreNotPunished) {
  // A 47-fragment datagram and a game's burst of 64 arrive together behind
  // a bulk flow; served promptly, none of them is dropped, however long
  // the bulk flow's backlog is.
  QueueFixture q;
  std::int64_t t = 0;
  for (int i = 0; i < 150; ++i) ASSERT_TRUE(q.Push(0, kBulk, t));
  Spec frag{17, 50000, 27015, 1280, 0, 0x2000, 9};
  for (int i = 0; i < 47; ++i) ASSERT_TRUE(q.Push(1, frag, t));
  Spec burst = kGame;
  burst.sport = 50001;
  for (int i = 0; i < 64; ++i) ASSERT_TRUE(q.Push(2, burst, t));
  std::map<int, int> served;
  for (int f; (f = q.Pop(t += 5 * kUs)) >= 0;) ++served[f];
  EXPECT_EQ(served[1], 47);
  EXPECT_EQ(served[2], 64);
  EXPECT_EQ(served[0], 150);
  EXPECT_TRUE(q.drops().empty());
}

TEST(FlowQueue, AFlowPastItsBoundLosesItsOldestPackets) {
  FlowQueue::Options o;
  o.flow_bytes = 64 * 1280;
  QueueFixture q(o);
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(q.Push(0, kBulk, 0));
  ASSERT_TRUE(q.Push(1, kGame, 0));
  EXPECT_EQ(q.drops()[0], 36);
  EXPECT_EQ(q.queue().packets(), 65u);
  // From the head: the first 36 went, the newest stayed.
  std::vector<std::uint32_t> expected(36);
  for (std::uint32_t i = 0; i < 36; ++i) expected[i] = i;
  EXPECT_EQ(q.dropped_seqs(0), expected);
  std::vector<std::uint32_t> rest;
  for (int f; (f = q.Pop(0)) >= 0;) {
    if (f == 0) rest.push_back(Seq(q.last().data()));
  }
  ASSERT_EQ(rest.size(), 64u);
  EXPECT_EQ(rest.front(), 36u);
  EXPECT_EQ(rest.back(), 99u);
}

TEST(FlowQueue, WhenSlotsRunOutTheLargestBacklogPays) {
  QueueFixture q({}, 64);
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(q.Push(0, kBulk, 0));
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(q.Push(1, kGame, 0));
  std::vector<std::uint32_t> dropped;
  ASSERT_TRUE(q.queue().DropFattest(&dropped));
  ASSERT_EQ(dropped.size(), 1u);
  EXPECT_EQ(q.queue().packets(), 59u);
  // The game's ten all come out; the bulk flow lost one.
  std::map<int, int> served;
  for (int f; (f = q.Pop(0)) >= 0;) ++served[f];
  EXPECT_EQ(served[1], 10);
  EXPECT_EQ(served[0], 49);
  EXPECT_FALSE(q.queue().DropFattest(&dropped));
}

TEST(FlowQueue, MakingRoomTakesOnlyWhatIsMissingAndFromTheBacklog) {
  // 800 packets of a transfer and a game's tick wait; 200 slots are free
  // and a read wants 256: 56 of the transfer's packets go, nothing more
  // (the free slots are counted once, not left as they were while the
  // dropping goes on), and never the tick.
  QueueFixture q;
  for (int i = 0; i < 800; ++i) ASSERT_TRUE(q.Push(0, kBulk, 0));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(q.Push(1, kGame, 0));
  std::vector<std::uint32_t> dropped;
  q.queue().MakeRoom(256, 256, &dropped);
  EXPECT_TRUE(dropped.empty()) << "enough room: nothing dropped";
  q.queue().MakeRoom(200, 256, &dropped);
  EXPECT_EQ(dropped.size(), 56u);
  std::map<int, int> left;
  for (int flow; (flow = q.Pop(kMs)) >= 0;) ++left[flow];
  EXPECT_EQ(left[0], 800 - 56);
  EXPECT_EQ(left[1], 3);
  // With too little queued, everything may go, and the request ends there.
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(q.Push(0, kBulk, 2 * kMs));
  dropped.clear();
  q.queue().MakeRoom(0, 2000, &dropped);
  EXPECT_TRUE(q.queue().empty());
  EXPECT_EQ(dropped.size(), 10u);
}

TEST(FlowQueue, ClearHandsBackEverySlot) {
  QueueFixture q;
  for (int i = 0; i < 20; ++i)
    ASSERT_TRUE(q.Push(i % 4, Spec{17, static_cast<std::uint16_t>(i % 4)}, 0));
  std::vector<std::uint32_t> dropped;
  q.queue().Clear(&dropped);
  std::sort(dropped.begin(), dropped.end());
  EXPECT_EQ(dropped.size(), 20u);
  EXPECT_EQ(std::unique(dropped.begin(), dropped.end()), dropped.end());
  EXPECT_TRUE(q.queue().empty());
  EXPECT_EQ(q.Pop(0), -1);
  // Usable again afterwards.
  ASSERT_TRUE(q.Push(5, kGame, 0));
  EXPECT_EQ(q.Pop(0), 5);
}

// Two packet threads: one seals a round while the other takes what it may.
TEST(FlowQueue, AFlowWithPacketsOutWaitsAndOnlyNewFlowsGoBesideARound) {
  QueueFixture q;
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(q.Push(0, kBulk, 0));
  // The first round takes the bulk flow's first packets and keeps them out.
  q.queue().BeginRound();
  std::vector<FlowQueue::Item> out(4);
  for (auto& it : out) ASSERT_EQ(q.Take(10 * kUs, false, &it), 0);
  // A game's tick arrives meanwhile; a round beside the first takes it, and
  // nothing of the bulk flow, whose earlier packets are not sent yet.
  ASSERT_TRUE(q.Push(1, kGame, 20 * kUs));
  ASSERT_TRUE(q.Push(1, kGame, 20 * kUs));
  for (bool new_only : {true, false}) {
    q.queue().BeginRound();
    FlowQueue::Item it;
    if (new_only) {
      EXPECT_EQ(q.Take(30 * kUs, true, &it), 1);
      EXPECT_EQ(q.Done(it), 0u);
    }
    // The rest of the tick, or, for a whole round, nothing at all.
    const int next = q.Take(30 * kUs, new_only, &it);
    if (new_only) {
      EXPECT_EQ(next, 1);
      EXPECT_EQ(q.Done(it), 1u);
      EXPECT_EQ(q.Take(30 * kUs, true, &it), -1) << "a backlog is not taken beside a round";
    } else {
      EXPECT_EQ(next, -1) << "the bulk flow overtook its own packets still out";
    }
  }
  // Once the first round's packets are sent, the flow goes on where it was.
  std::uint32_t seq = 0;
  for (const auto& it : out) EXPECT_EQ(q.Done(it), seq++);
  q.queue().BeginRound();
  FlowQueue::Item it;
  for (; seq < 20; ++seq) {
    ASSERT_EQ(q.Take(40 * kUs, false, &it), 0);
    EXPECT_EQ(q.Done(it), seq);
  }
  EXPECT_TRUE(q.queue().empty());
}

TEST(FlowQueue, FlowsAreTellApartByPortsAndFragmentsByDatagram) {
  FlowQueue::Options o;
  o.seed = 99;
  FlowQueue q(16, o);
  auto hash = [&](const Spec& s) {
    auto p = Packet(s, 0);
    return q.FlowHash(p.data(), p.size());
  };
  struct Case {
    const char* name;
    Spec a, b;
    bool same;
  };
  const Case cases[] = {
      {"same ports, another payload size", kGame, {17, 50000, 27015, 100}, true},
      {"another source port", kGame, {17, 50001, 27015, 300}, false},
      {"another protocol", kGame, {6, 50000, 27015, 300}, false},
      {"first and later fragment of a datagram",
       {17, 50000, 27015, 1280, 0, 0x2000, 7},
       {17, 9, 9, 1280, 0, 100, 7},
       true},
      {"fragments of two datagrams",
       {17, 1, 1, 1280, 0, 0x2000, 7},
       {17, 1, 1, 1280, 0, 0x2000, 8},
       false},
      {"IPv6 ports", {17, 1, 2, 300, 0, 0, 1, true}, {17, 1, 3, 300, 0, 0, 1, true}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(hash(c.a) == hash(c.b), c.same) << c.name;
  }
}

}  // namespace
}  // namespace talvo::engine
