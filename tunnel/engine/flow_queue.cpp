#include "tunnel/engine/flow_queue.h"

#include <sys/random.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "tunnel/engine/bytes.h"

namespace talvo::engine {
namespace {

constexpr std::uint8_t kTcp = 6, kUdp = 17, kUdpLite = 136, kSctp = 132, kIpv6Fragment = 44;
// Below this backlog a flow is not judged by its delay: one packet of the
// largest size cannot be a standing queue.
constexpr std::size_t kMinBacklog = 1514;

bool HasPorts(std::uint8_t proto) {
  return proto == kTcp || proto == kUdp || proto == kUdpLite || proto == kSctp;
}

std::uint64_t Mix(std::uint64_t h, std::uint64_t v) {
  h ^= v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
  h ^= h >> 31;
  h *= 0xbf58476d1ce4e5b9ULL;
  return h ^ (h >> 29);
}

std::uint64_t MixBytes(std::uint64_t h, const std::uint8_t* p, std::size_t n) {
  for (std::size_t i = 0; i < n; i += 4) {
    std::uint32_t w = 0;
    std::memcpy(&w, p + i, std::min<std::size_t>(4, n - i));
    h = Mix(h, w);
  }
  return h;
}

}  // namespace

std::uint64_t RandomFlowSeed() {
  std::uint64_t s = 0;
  if (getrandom(&s, sizeof(s), 0) != sizeof(s)) s = reinterpret_cast<std::uintptr_t>(&s);
  return s | 1;
}

int EcnField(const std::uint8_t* p, std::size_t len) {
  if (len >= 20 && (p[0] >> 4) == 4) return p[1] & 3;
  if (len >= 40 && (p[0] >> 4) == 6) return (p[1] >> 4) & 3;
  return 0;
}

void MarkCongestionExperienced(std::uint8_t* p) {
  if ((p[0] >> 4) == 4) {
    // The checksum follows the change of one 16-bit word (RFC 1624).
    const std::uint16_t old_word = LoadBe16(p);
    p[1] |= 3;
    const std::uint16_t new_word = LoadBe16(p);
    std::uint32_t sum = static_cast<std::uint16_t>(~LoadBe16(p + 10));
    sum += static_cast<std::uint16_t>(~old_word);
    sum += new_word;
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    StoreBe16(p + 10, static_cast<std::uint16_t>(~sum));
  } else {
    p[1] |= 0x30;
  }
}

FlowQueue::FlowQueue(std::uint32_t slots, const Options& options)
    : options_(options),
      entries_(slots),
      flows_(std::max<std::size_t>(options.buckets, 1)),
      inflight_(flows_.size()),
      taken_by_(flows_.size()),
      seed_(options.seed != 0 ? options.seed : RandomFlowSeed()) {}

std::uint64_t FlowHashOf(std::uint64_t seed, const std::uint8_t* p, std::size_t len) {
  std::uint64_t h = seed;
  if (len >= 20 && (p[0] >> 4) == 4) {
    const std::size_t ihl = std::size_t{p[0] & 15u} * 4;
    const std::uint8_t proto = p[9];
    h = MixBytes(Mix(h, proto), p + 12, 8);
    const bool fragment = (LoadBe16(p + 6) & 0x3fff) != 0;  // more fragments, or an offset
    if (fragment) return Mix(h, LoadBe16(p + 4));
    if (HasPorts(proto) && ihl >= 20 && len >= ihl + 4) return MixBytes(h, p + ihl, 4);
    return h;
  }
  if (len >= 40 && (p[0] >> 4) == 6) {
    const std::uint8_t next = p[6];
    h = MixBytes(Mix(h, next), p + 8, 32);
    if (next == kIpv6Fragment && len >= 48) return MixBytes(h, p + 44, 4);
    if (HasPorts(next) && len >= 44) return MixBytes(h, p + 40, 4);
    return h;
  }
  return h;
}

void FlowQueue::Enqueue(std::uint32_t slot, std::uint8_t* pkt, std::size_t len, std::int64_t now,
                        std::vector<std::uint32_t>* dropped) {
  const auto id = static_cast<std::uint32_t>(FlowHash(pkt, len) % flows_.size());
  Flow& f = flows_[id];
  Entry& e = entries_[slot];
  e = Entry{kNoSlot, id, pkt, len, now};
  if (f.tail == kNoSlot) {
    f.head = slot;
  } else {
    entries_[f.tail].next = slot;
  }
  f.tail = slot;
  ++f.count;
  f.bytes += len;
  ++packets_;
  if (f.list == List::kNone) {
    f.list = List::kNew;
    f.deficit = static_cast<std::int64_t>(options_.quantum);
    new_flows_.push_back(id);
  } else if (f.rested && f.deficit > 0) {
    // What a flow sends before its round among the old ones comes, while
    // its quantum lasts, is the rest of the burst that made it new (a
    // tick's next datagrams, a microsecond behind the first): it goes on
    // among the new flows. A flow that trickles faster than it is served
    // still gets no more than one quantum ahead per round.
    old_flows_.erase(std::find(old_flows_.begin(), old_flows_.end(), id));
    f.rested = false;
    f.list = List::kNew;
    new_flows_.push_back(id);
  }
  // Keep the flow within its bound from the head: the oldest data is the
  // one that tells the sender soonest.
  while (f.bytes > options_.flow_bytes && f.head != slot) {
    dropped->push_back(PopHead(f));
    ++counters_.overflow_drops;
  }
}

std::uint32_t FlowQueue::PopHead(Flow& f) {
  const std::uint32_t slot = f.head;
  if (slot == kNoSlot) return kNoSlot;
  Entry& e = entries_[slot];
  f.head = e.next;
  if (f.head == kNoSlot) f.tail = kNoSlot;
  --f.count;
  f.bytes -= e.len;
  --packets_;
  return slot;
}

std::int64_t FlowQueue::ControlLaw(std::int64_t t, std::uint32_t count) const {
  return t + static_cast<std::int64_t>(static_cast<double>(options_.interval_ns) /
                                       std::sqrt(static_cast<double>(std::max(count, 1u))));
}

bool FlowQueue::ShouldDrop(Flow& f, std::uint32_t slot, std::int64_t now) {
  const std::int64_t sojourn = now - entries_[slot].time;
  if (sojourn < options_.target_ns || f.bytes <= kMinBacklog) {
    f.first_above = 0;
    return false;
  }
  if (f.first_above == 0) {
    f.first_above = now + options_.interval_ns;
    return false;
  }
  return now >= f.first_above;
}

bool FlowQueue::MarkOrDrop(std::uint32_t slot) {
  Entry& e = entries_[slot];
  const int ecn = EcnField(e.pkt, e.len);
  if (ecn == 1 || ecn == 2) {
    MarkCongestionExperienced(e.pkt);
    ++counters_.ecn_marks;
    return true;
  }
  if (ecn == 3) {
    ++counters_.ecn_marks;  // already marked on the way here
    return true;
  }
  ++counters_.delay_drops;
  return false;
}

std::uint32_t FlowQueue::DelayDequeue(Flow& f, std::int64_t now,
                                      std::vector<std::uint32_t>* dropped) {
  std::uint32_t slot = PopHead(f);
  if (slot == kNoSlot) {
    f.dropping = false;
    f.first_above = 0;
    return kNoSlot;
  }
  bool drop = ShouldDrop(f, slot, now);
  if (f.dropping) {
    if (!drop) {
      f.dropping = false;
    } else {
      while (now >= f.drop_next && f.dropping) {
        ++f.drop_count;
        if (MarkOrDrop(slot)) {
          f.drop_next = ControlLaw(f.drop_next, f.drop_count);
          return slot;
        }
        dropped->push_back(slot);
        slot = PopHead(f);
        if (slot == kNoSlot) {
          f.dropping = false;
          return kNoSlot;
        }
        if (!ShouldDrop(f, slot, now)) {
          f.dropping = false;
        } else {
          f.drop_next = ControlLaw(f.drop_next, f.drop_count);
        }
      }
    }
  } else if (drop) {
    bool sent_marked = MarkOrDrop(slot);
    if (!sent_marked) {
      dropped->push_back(slot);
      slot = PopHead(f);
    }
    f.dropping = true;
    // Coming back soon after the last spell resumes its rate.
    const std::uint32_t delta = f.drop_count - f.last_count;
    f.drop_count = (delta > 1 && now - f.drop_next < 16 * options_.interval_ns) ? delta : 1;
    f.drop_next = ControlLaw(now, f.drop_count);
    f.last_count = f.drop_count;
    if (slot == kNoSlot) f.dropping = false;
  }
  return slot;
}

bool FlowQueue::Dequeue(std::int64_t now, Item* out, std::vector<std::uint32_t>* dropped,
                        bool new_only) {
  // Flows passed over because packets of theirs are still out, per list.
  std::size_t passed_new = 0, passed_old = 0;
  for (;;) {
    const bool from_new = new_flows_.size() > passed_new;
    if (!from_new && new_only) return false;
    std::deque<std::uint32_t>& list = from_new ? new_flows_ : old_flows_;
    std::size_t& passed = from_new ? passed_new : passed_old;
    if (list.size() <= passed) return false;
    const std::uint32_t id = list.front();
    Flow& f = flows_[id];
    if (inflight_[id] > 0 && taken_by_[id] != round_) {
      list.pop_front();
      list.push_back(id);
      ++passed;
      continue;
    }
    if (f.deficit <= 0) {
      // Its turn is used up: to the back of the flows that keep a backlog.
      f.deficit += static_cast<std::int64_t>(options_.quantum);
      list.pop_front();
      f.list = List::kOld;
      f.rested = false;
      old_flows_.push_back(id);
      passed_old = 0;  // it may be served behind the flows passed over
      continue;
    }
    const std::uint32_t slot = DelayDequeue(f, now, dropped);
    if (slot == kNoSlot) {
      list.pop_front();
      // A flow that empties from the new list waits one round among the
      // old ones, so that a flow cannot stay new by sending one packet at
      // a time faster than it is served.
      if (from_new && !old_flows_.empty()) {
        if (packets_ > 0) sparse_beside_backlog_ = now;
        f.list = List::kOld;
        f.rested = true;
        old_flows_.push_back(id);
        passed_old = 0;
      } else {
        f.list = List::kNone;
        f.rested = false;
      }
      continue;
    }
    const Entry& e = entries_[slot];
    f.deficit -= static_cast<std::int64_t>(e.len);
    ++inflight_[id];
    taken_by_[id] = round_;
    *out = Item{slot, e.pkt, e.len, from_new, id};
    return true;
  }
}

bool FlowQueue::DropFattest(std::vector<std::uint32_t>* dropped) {
  // Every flow with packets is on one of the two lists.
  Flow* fattest = nullptr;
  for (const auto* list : {&new_flows_, &old_flows_}) {
    for (std::uint32_t id : *list) {
      Flow& f = flows_[id];
      if (f.count > 0 && (!fattest || f.bytes > fattest->bytes)) fattest = &f;
    }
  }
  if (!fattest) return false;
  dropped->push_back(PopHead(*fattest));
  ++counters_.overflow_drops;
  return true;
}

void FlowQueue::MakeRoom(std::size_t free, std::size_t want, std::vector<std::uint32_t>* dropped) {
  std::size_t made = 0;
  while (free + made < want && DropFattest(dropped)) ++made;
}

void FlowQueue::Clear(std::vector<std::uint32_t>* dropped) {
  for (Flow& f : flows_) {
    while (f.count > 0) dropped->push_back(PopHead(f));
    f = Flow{};
  }
  new_flows_.clear();
  old_flows_.clear();
}

}  // namespace talvo::engine
