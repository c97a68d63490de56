// Sending: handshake initiations, keepalives, staged packets, and the TUN
// side of the packet path (read a batch, route it to peers, seal, send).

#include <algorithm>
#include <chrono>
#include <cstring>

#include "tunnel/engine/device_impl.h"
#include "tunnel/engine/packet_sides.h"

namespace talvo::engine {

void Device::Impl::SendDatagrams(Peer* peer, const Endpoint& to, std::vector<Outgoing>& out) {
  std::vector<std::span<const std::uint8_t>> spans;
  for (auto& o : out) spans.emplace_back(o.data);
  SendCounted(peer, to, spans);
}

void Device::Impl::SendCounted(Peer* peer, const Endpoint& to,
                               std::span<const std::span<const std::uint8_t>> spans) {
  if (!life.up()) return;
  std::uint64_t bytes = 0;
  for (const auto& sp : spans) bytes += sp.size();
  // Counted before the send so that the peer can never have received more
  // than we report sent; taken back when the send fails.
  peer->tx_bytes += bytes;
  Status st = bind->Send(spans, to);
  if (!st) {
    peer->tx_bytes -= bytes;
    Count(Drop::kSendFailed, spans.size());
    LogVerbose("peer " + std::to_string(peer->id) + ": send failed: " + st.message());
  }
}

bool Device::Impl::BuildInitiation(Peer* peer, bool retry, std::vector<Outgoing>* out) {
  const std::int64_t now = clock->Now();
  const Obfuscation& obf = config.obf();
  // Without an endpoint the peer has to reach us first; its handshake sends
  // whatever is staged once it completes.
  if (!config.has_key() || !peer->ss_ok || !peer->has_endpoint) return false;
  if (!retry) peer->handshake_attempts = 0;
  if (peer->last_initiation_sent >= 0 && now - peer->last_initiation_sent < kRekeyTimeout) {
    return false;
  }
  peer->last_initiation_sent = now;
  indices.Drop(peer->hs.local_index);
  peer->hs.Clear();
  GeneratePrivate(&peer->hs.e_priv);

  std::uint8_t msg[kInitiationSize] = {};
  StoreLE32(msg, obf.header(kMsgInitiation).Pick());
  const std::uint32_t local = indices.Add(peer, nullptr);
  StoreLE32(msg + kInitSender, local);
  std::uint8_t ts[kTimestampLen];
  Tai64n(clock->WallNow(), ts);
  noise::Begin(&peer->hs.noise, Identifier(), peer->pub);
  if (!noise::WriteMsg1(&peer->hs.noise, peer->hs.e_priv, config.public_key(), peer->pub, peer->ss,
                        Bytes(ts, sizeof(ts)), msg + kInitNoise)) {
    indices.Drop(local);
    peer->hs.Clear();
    return false;
  }
  peer->cookies.AddMacs(MutBytes(msg, sizeof(msg)), now);
  peer->hs.state = Handshake::kInitiationSent;
  peer->hs.local_index = local;

  // Signature datagrams, then junk, then the initiation itself.
  const std::uint32_t unix_seconds = static_cast<std::uint32_t>(clock->WallNow() / kSecond);
  for (int i = 0; i < 5; ++i) {
    if (const Signature* sig = obf.signature(i)) {
      Outgoing o;
      sig->Generate(unix_seconds, &o.data);
      out->push_back(std::move(o));
    }
  }
  for (std::uint32_t j = 0; j < obf.jc(); ++j) {
    const std::uint32_t len = obf.jmin() + WireRandomUniform(obf.jmax() - obf.jmin() + 1);
    Outgoing o;
    o.data.resize(len);
    WireRandomBytes(o.data);
    out->push_back(std::move(o));
  }
  const std::size_t s1 = obf.prefix(kMsgInitiation);
  Outgoing o;
  o.data.resize(s1 + kInitiationSize);
  WireRandomBytes(MutBytes(o.data.data(), s1));
  std::memcpy(o.data.data() + s1, msg, kInitiationSize);
  out->push_back(std::move(o));

  OnAuthenticatedSent(peer, now);
  Arm(&peer->t_retransmit, now + kRekeyTimeout + Jitter());
  return true;
}

void Device::Impl::Initiate(Peer* peer, bool retry) {
  std::vector<Outgoing> out;
  Endpoint to;
  bool has_to;
  {
    std::lock_guard lock(peer->mu);
    BuildInitiation(peer, retry, &out);
    has_to = peer->has_endpoint;
    to = peer->endpoint;
  }
  if (!out.empty() && has_to) SendDatagrams(peer, to, out);
}

void Device::Impl::SendKeepalive(Peer* peer) {
  // Packets built here get room for the whole prefix, however long.
  const std::size_t headroom =
      std::max(kHeadroom, config.obf().prefix(kMsgTransport) + kTransportHeaderSize);
  auto buf = Buffer(headroom + 64);
  std::vector<std::uint8_t*> pkts{buf.get() + headroom};
  std::vector<std::size_t> lens{0};
  SendBatch(peer, pkts, lens, headroom, headroom + 64);
}

void Device::Impl::SendStaged(Peer* peer, bool keepalive_if_empty) {
  std::deque<std::vector<std::uint8_t>> staged;
  {
    std::lock_guard lock(peer->mu);
    staged.swap(peer->staged);
  }
  if (staged.empty()) {
    if (keepalive_if_empty) SendKeepalive(peer);
    return;
  }
  std::size_t largest = 0;
  for (auto& s : staged) largest = std::max(largest, s.size());
  const std::size_t headroom =
      std::max(kHeadroom, config.obf().prefix(kMsgTransport) + kTransportHeaderSize);
  const std::size_t cap = headroom + largest + 64;
  std::vector<std::unique_ptr<std::uint8_t[]>> bufs;
  std::vector<std::uint8_t*> pkts;
  std::vector<std::size_t> lens;
  for (auto& s : staged) {
    bufs.push_back(Buffer(cap));
    std::memcpy(bufs.back().get() + headroom, s.data(), s.size());
    pkts.push_back(bufs.back().get() + headroom);
    lens.push_back(s.size());
  }
  SendBatch(peer, pkts, lens, headroom, cap);
}

// Seals a batch of packets for one peer and sends them: keys and counters
// are taken under the peer's lock, the sealing runs without it (in
// parallel for big batches), and what could not be sealed is counted.
void Device::Impl::SendBatch(Peer* peer, std::vector<std::uint8_t*>& pkts,
                             std::vector<std::size_t>& lens, std::size_t headroom,
                             std::size_t cap) {
  const std::int64_t now = clock->Now();
  SendPlan plan;
  if (!ReserveCounters(peer, pkts, lens, now, &plan)) return;
  SealPackets(plan, pkts, lens, headroom, cap);
  SendSealed(peer, plan);
  if (plan.rekey) Initiate(peer, false);
}

// Under the peer's lock: takes the current keys and a run of counters for
// the batch. Without usable keys the packets wait in the peer's queue and
// an initiation goes out instead; then false.
bool Device::Impl::ReserveCounters(Peer* peer, std::vector<std::uint8_t*>& pkts,
                                   std::vector<std::size_t>& lens, std::int64_t now,
                                   SendPlan* plan) {
  const std::size_t n = pkts.size();
  const bool keepalive = n == 1 && lens[0] == 0;
  std::vector<Outgoing> init;
  bool has_to = false;
  Endpoint to;
  {
    std::lock_guard lock(peer->mu);
    auto kp = peer->cur;
    if (kp && KeypairUsable(*kp, now) && peer->has_endpoint) {
      plan->base = kp->send_counter.fetch_add(n);
      if (plan->base + n >= kRejectAfterMessages) kp.reset();
    } else {
      kp.reset();
    }
    if (kp) {
      plan->kp = std::move(kp);
      plan->to = peer->endpoint;
      plan->rekey = (plan->kp->initiator && now - plan->kp->created >= kRekeyAfterTime) ||
                    plan->base + n >= kRekeyAfterMessages;
      if (!keepalive) OnDataSent(peer, now);
      OnAuthenticatedSent(peer, now);
      return true;
    }
    if (!keepalive) {
      for (std::size_t i = 0; i < n; ++i) {
        if (peer->staged.size() >= kMaxStaged) {
          peer->staged.pop_front();
          Count(Drop::kStagedOverflow);
        }
        peer->staged.emplace_back(pkts[i], pkts[i] + lens[i]);
      }
    }
    BuildInitiation(peer, false, &init);
    has_to = peer->has_endpoint;
    to = peer->endpoint;
  }
  if (!init.empty() && has_to) SendDatagrams(peer, to, init);
  return false;
}

// Pads and seals each packet in place behind its transport header (and the
// random prefix of the obfuscation), leaving the datagrams in the thread's
// span list; a packet that cannot grow to its sealed size is left out.
void Device::Impl::SealPackets(const SendPlan& plan, std::vector<std::uint8_t*>& pkts,
                               std::vector<std::size_t>& lens, std::size_t headroom,
                               std::size_t cap) {
  const std::size_t n = pkts.size();
  const std::size_t s4 = config.obf().prefix(kMsgTransport);
  const HeaderRange h4 = config.obf().header(kMsgTransport);
  const std::size_t m = static_cast<std::size_t>(std::max(mtu.load(), 0));
  // Reused between batches; bound to locals so that the crypto helpers see
  // this thread's vectors, not their own.
  auto& spans = SealedSpans();
  thread_local std::vector<char> tl_ok;
  auto& ok = tl_ok;
  spans.assign(n, {});
  ok.assign(n, 1);
  std::size_t total = 0;
  for (std::size_t i = 0; i < n; ++i) total += lens[i];
  const Keypair& kp = *plan.kp;
  auto seal = [&](std::size_t i) {
    std::uint8_t* p = pkts[i];
    const std::size_t len = lens[i];
    std::size_t padded = (len + 15) & ~std::size_t{15};
    if (padded > std::max(m, len)) padded = std::max(m, len);
    const std::size_t need = s4 + kTransportHeaderSize;
    if (need > headroom) {
      const std::size_t shift = need - headroom;
      if (headroom + shift + padded + kTagLen > cap) {
        ok[i] = 0;
        return;
      }
      std::memmove(p + shift, p, len);
      p += shift;
    }
    std::memset(p + len, 0, padded - len);
    std::uint8_t* hdr = p - kTransportHeaderSize;
    StoreLE32(hdr, h4.Pick());
    StoreLE32(hdr + kDataReceiver, kp.remote_index);
    StoreLE64(hdr + kDataCounter, plan.base + i);
    AeadSeal(kp.send, plan.base + i, Bytes(p, padded), {}, p);
    if (s4 != 0) WireRandomBytes(MutBytes(hdr - s4, s4));
    spans[i] =
        std::span<const std::uint8_t>(hdr - s4, s4 + kTransportHeaderSize + padded + kTagLen);
  };
  if (n >= kParallelMinPackets && total >= kParallelMinBytes) {
    pool.ParallelFor(n, seal);
  } else {
    for (std::size_t i = 0; i < n; ++i) seal(i);
  }
  std::size_t kept = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (ok[i]) spans[kept++] = spans[i];
  }
  if (kept < n) Count(Drop::kNoRoom, n - kept);
  spans.resize(kept);
}

// Sends what SealPackets left in the thread's span list.
void Device::Impl::SendSealed(Peer* peer, const SendPlan& plan) {
  auto& spans = SealedSpans();
  if (!spans.empty()) SendCounted(peer, plan.to, spans);
}

namespace {

std::int64_t QueueNow() {
  // The queue measures waits of microseconds, on the clock that does not
  // jump; the engine's clock seam is for timers and may be a test's.
  return std::chrono::steady_clock::now().time_since_epoch().count();
}

}  // namespace

void Device::Impl::ReleaseSlots(std::vector<std::uint32_t>& slots, Drop reason) {
  if (slots.empty()) return;
  Count(reason, slots.size());
  tun_side->free.insert(tun_side->free.end(), slots.begin(), slots.end());
  slots.clear();
}

int Device::Impl::TunBatch(std::unique_lock<std::mutex>& hold, bool wait, Status* st,
                           std::size_t limit) {
  TunSide& side = *tun_side;
  // Room for what waits in the device: free slots, taken from the largest
  // backlog when there are not enough. The device's queue is always read,
  // so that a game's packet never waits in it behind another flow's.
  const std::size_t want = std::min(limit, side.read_batch);
  side.queue.MakeRoom(side.free.size(), want, &side.dropped);
  ReleaseSlots(side.dropped, Drop::kQueueOverflow);
  const std::size_t room = std::min(want, side.free.size());
  side.read_slots.assign(side.free.end() - static_cast<std::ptrdiff_t>(room), side.free.end());
  side.free.resize(side.free.size() - room);
  side.read_spans.clear();
  for (std::uint32_t slot : side.read_slots) side.read_spans.push_back(side.buffers.spans[slot]);
  int n = 0;
  // A queue that still holds packets is served before the thread waits.
  const bool block = wait && side.queue.empty();
  *st = block ? tun->Read(side.read_spans, side.sizes, kHeadroom, &n)
              : tun->TryRead(side.read_spans, side.sizes, kHeadroom, &n);
  if (!*st || n < 0) n = 0;
  const std::int64_t now = QueueNow();
  for (int i = 0; i < n; ++i) {
    const std::uint32_t slot = side.read_slots[static_cast<std::size_t>(i)];
    side.queue.Enqueue(slot, side.buffers.spans[slot].data() + kHeadroom,
                       side.sizes[static_cast<std::size_t>(i)], now, &side.dropped);
  }
  side.free.insert(side.free.end(), side.read_slots.begin() + n, side.read_slots.end());
  ReleaseSlots(side.dropped, Drop::kQueueOverflow);
  if (!life.up()) {
    // Nothing is sent while down; what waited goes.
    side.queue.Clear(&side.dropped);
    side.free.insert(side.free.end(), side.dropped.begin(), side.dropped.end());
    side.dropped.clear();
    return *st ? n : -1;
  }

  // One round's worth in the queue's order: packets of flows that had just
  // become active first, each sealed and sent before the backlog behind it.
  // While another thread seals and sends a round, this one takes only such
  // packets, so that a game's datagram is not held up by that round.
  std::unique_lock round(side.round_mu, std::try_to_lock);
  const bool new_only = !round.owns_lock();
  thread_local std::vector<FlowQueue::Item> tl_items;
  auto& items = tl_items;
  items.clear();
  FlowQueue::Item item;
  side.queue.BeginRound();
  // While a sparse flow (a game's ticks) goes beside a backlog, rounds are
  // half as long: the sealing that its next packet may find under way is,
  // and so is the burst that the other end opens before it.
  const std::size_t round_max = now - side.queue.sparse_beside_backlog() < kShortRoundsFor
                                    ? std::max<std::size_t>(1, side.seal_batch / 2)
                                    : side.seal_batch;
  while (items.size() < round_max && side.queue.Dequeue(now, &item, &side.dropped, new_only)) {
    items.push_back(item);
  }
  ReleaseSlots(side.dropped, Drop::kQueueDelay);
  if (items.empty()) return *st ? n : -1;
  std::size_t sparse = 0;
  while (sparse < items.size() && items[sparse].sparse) ++sparse;
  // The sealing runs without the side's lock: the other thread may read
  // the device meanwhile. The slots taken stay out of the free list, and
  // their flows out of turn, until the packets are sent.
  hold.unlock();
  auto done = [&](std::span<const FlowQueue::Item> sent) {
    for (const FlowQueue::Item& it : sent) {
      side.free.push_back(it.slot);
      side.queue.Done(it.flow);
    }
  };
  std::size_t sent = 0;
  if (sparse > 0 && sparse < items.size()) {
    {
      auto cfg = config.Shared();
      SendRouted(std::span(items).first(sparse));
    }
    // The new flows' packets are out: what follows them in their flows (a
    // tick's next datagrams) may go beside the backlog of this round.
    hold.lock();
    done(std::span(items).first(sparse));
    hold.unlock();
    sent = sparse;
  }
  {
    auto cfg = config.Shared();
    SendRouted(std::span(items).subspan(sent));
  }
  // The round's flows are back in turn before the next round may start.
  hold.lock();
  done(std::span(items).subspan(sent));
  if (round.owns_lock()) round.unlock();
  if (!*st) return -1;
  return std::max(n, static_cast<int>(items.size()));
}

void Device::Impl::SendRouted(std::span<const FlowQueue::Item> items) {
  if (items.empty()) return;
  // Either packet thread may be sending at a time: each has its groups.
  thread_local std::vector<TunSide::Group> tl_groups;
  auto& groups = tl_groups;
  std::size_t used = 0;
  Peer* last_peer = nullptr;
  const std::uint8_t* last_dst = nullptr;
  int last_family = 0;
  for (const FlowQueue::Item& it : items) {
    std::uint8_t* p = it.pkt;
    const std::size_t len = it.len;
    const std::uint8_t* dst = nullptr;
    int family = 0;
    if (len >= 20 && (p[0] >> 4) == 4) {
      dst = p + 16;
      family = AllowedIps<Peer>::kV4;
    } else if (len >= 40 && (p[0] >> 4) == 6) {
      dst = p + 24;
      family = AllowedIps<Peer>::kV6;
    } else {
      Count(Drop::kTunNotIp);
      continue;
    }
    Peer* peer;
    if (last_dst && family == last_family &&
        std::memcmp(dst, last_dst, family == AllowedIps<Peer>::kV4 ? 4 : 16) == 0) {
      peer = last_peer;
    } else {
      peer = config.Route(family, dst);
      last_peer = peer;
      last_dst = dst;
      last_family = family;
    }
    if (!peer) {
      Count(Drop::kNoRoute);
      continue;
    }
    auto it_group = std::find_if(groups.begin(), groups.begin() + static_cast<std::ptrdiff_t>(used),
                                 [&](const TunSide::Group& g) { return g.peer == peer; });
    if (it_group == groups.begin() + static_cast<std::ptrdiff_t>(used)) {
      if (used == groups.size()) groups.push_back(TunSide::Group{nullptr, {}, {}});
      it_group = groups.begin() + static_cast<std::ptrdiff_t>(used++);
      it_group->peer = peer;
      it_group->pkts.clear();
      it_group->lens.clear();
    }
    it_group->pkts.push_back(p);
    it_group->lens.push_back(len);
  }
  for (std::size_t g = 0; g < used; ++g) {
    SendBatch(groups[g].peer, groups[g].pkts, groups[g].lens, kHeadroom, kTxBufSize);
    // Peers may go away between batches; forget them.
    groups[g].peer = nullptr;
  }
}

}  // namespace talvo::engine
