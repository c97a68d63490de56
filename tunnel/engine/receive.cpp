// Receiving: handshake messages and cookie replies, and the bind side of
// the packet path (receive a batch, classify, open, check, write to TUN).

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include "tunnel/engine/device_impl.h"
#include "tunnel/engine/packet_sides.h"

namespace talvo::engine {

void Device::Impl::SendCookieReply(std::uint8_t* msg, std::size_t len, std::uint32_t sender,
                                   const Endpoint& from, std::int64_t now) {
  const Obfuscation& obf = config.obf();
  const std::size_t s3 = obf.prefix(kMsgCookieReply);
  std::vector<std::uint8_t> out(s3 + kCookieReplySize);
  WireRandomBytes(MutBytes(out.data(), s3));
  config.checker().MakeReply(Bytes(msg, len), sender, from.addr, now, out.data() + s3);
  StoreLE32(out.data() + s3, obf.header(kMsgCookieReply).Pick());
  std::span<const std::uint8_t> one(out);
  if (life.up()) bind->Send(std::span<const std::span<const std::uint8_t>>(&one, 1), from);
}

void Device::Impl::HandleInitiation(std::uint8_t* msg, const Endpoint& from, std::int64_t now,
                                    std::size_t waiting) {
  const Obfuscation& obf = config.obf();
  CookieChecker& checker = config.checker();
  if (!config.has_key()) return;
  const std::uint32_t sender = LoadLE32(msg + kInitSender);
  if (load.UnderLoad(waiting, now)) {
    if (!checker.CheckMac2(Bytes(msg, kInitiationSize), from.addr, now)) {
      Count(Drop::kCookieSent);
      SendCookieReply(msg, kInitiationSize, sender, from, now);
      return;
    }
    if (!load.Allows(from, now)) {
      Count(Drop::kRateLimited);
      return;
    }
  }
  noise::State st;
  noise::Begin(&st, Identifier(), config.public_key());
  Key e, s;
  std::uint8_t ts[kTimestampLen];
  if (!noise::ReadMsg1(&st, config.private_key(), Bytes(msg + kInitNoise, kInitMac1 - kInitNoise),
                       &e, &s, ts)) {
    Count(Drop::kBadHandshake);
    return;
  }
  Peer* peer = config.Find(s);
  if (!peer) {
    Count(Drop::kBadHandshake);
    return;
  }
  std::vector<Outgoing> out(1);
  Endpoint to;
  {
    std::lock_guard lock(peer->mu);
    if (std::memcmp(ts, peer->last_timestamp, kTimestampLen) <= 0) {
      Count(Drop::kStaleHandshake);
      LogVerbose("peer " + std::to_string(peer->id) + ": initiation with an old timestamp dropped");
      return;
    }
    if (peer->last_initiation_consumed >= 0 &&
        now - peer->last_initiation_consumed < kInitiationMinInterval) {
      Count(Drop::kStaleHandshake);
      return;
    }
    peer->rx_bytes += obf.prefix(kMsgInitiation) + kInitiationSize;
    std::memcpy(peer->last_timestamp, ts, kTimestampLen);
    peer->last_initiation_consumed = now;
    // A response counts as a handshake sent: packets waiting on our side go
    // out on these keys once the initiator confirms them, instead of racing
    // them with an initiation of our own.
    peer->last_initiation_sent = now;

    std::uint8_t resp[kResponseSize] = {};
    StoreLE32(resp, obf.header(kMsgResponse).Pick());
    auto kp = std::make_shared<Keypair>();
    const std::uint32_t local = indices.Add(peer, kp);
    StoreLE32(resp + kRespSender, local);
    StoreLE32(resp + kRespReceiver, sender);
    Key er;
    GeneratePrivate(&er);
    const bool ok = noise::WriteMsg2(&st, er, e, s, peer->psk, {}, resp + kRespNoise);
    Wipe(er);
    if (!ok) {
      indices.Drop(local);
      return;
    }
    peer->cookies.AddMacs(MutBytes(resp, sizeof(resp)), now);
    noise::Split(st, &kp->recv, &kp->send);
    kp->created = now;
    kp->initiator = false;
    kp->local_index = local;
    kp->remote_index = sender;
    if (peer->next) indices.Drop(peer->next->local_index);
    peer->next = kp;
    UpdateEndpoint(peer, from);
    OnAuthenticatedReceived(peer, now);
    OnAuthenticatedSent(peer, now);
    OnSessionDerived(peer, now);
    const std::size_t s2 = obf.prefix(kMsgResponse);
    out[0].data.resize(s2 + kResponseSize);
    WireRandomBytes(MutBytes(out[0].data.data(), s2));
    std::memcpy(out[0].data.data() + s2, resp, kResponseSize);
    to = peer->endpoint;
  }
  Wipe(e);
  SendDatagrams(peer, to, out);
}

void Device::Impl::HandleResponse(std::uint8_t* msg, const Endpoint& from, std::int64_t now,
                                  std::size_t waiting) {
  CookieChecker& checker = config.checker();
  if (!config.has_key()) return;
  if (load.UnderLoad(waiting, now)) {
    if (!checker.CheckMac2(Bytes(msg, kResponseSize), from.addr, now)) {
      Count(Drop::kCookieSent);
      SendCookieReply(msg, kResponseSize, LoadLE32(msg + kRespSender), from, now);
      return;
    }
    if (!load.Allows(from, now)) {
      Count(Drop::kRateLimited);
      return;
    }
  }
  const std::uint32_t receiver = LoadLE32(msg + kRespReceiver);
  Peer* peer = indices.HandshakePeer(receiver);
  if (!peer) {
    Count(Drop::kStaleHandshake);
    return;
  }
  {
    std::lock_guard lock(peer->mu);
    if (peer->hs.state != Handshake::kInitiationSent || peer->hs.local_index != receiver) {
      Count(Drop::kStaleHandshake);
      return;
    }
    noise::State st = peer->hs.noise;
    std::uint8_t none[1];
    if (!noise::ReadMsg2(&st, peer->hs.e_priv, config.private_key(), peer->psk,
                         Bytes(msg + kRespNoise, kRespMac1 - kRespNoise), none)) {
      Count(Drop::kBadHandshake);
      return;
    }
    peer->rx_bytes += config.obf().prefix(kMsgResponse) + kResponseSize;
    auto kp = std::make_shared<Keypair>();
    noise::Split(st, &kp->send, &kp->recv);
    kp->created = now;
    kp->initiator = true;
    kp->local_index = receiver;
    kp->remote_index = LoadLE32(msg + kRespSender);
    indices.Set(receiver, peer, kp);
    peer->hs.local_index = 0;  // the index now belongs to the keypair
    peer->hs.Clear();
    InstallKeypair(peer, kp);
    UpdateEndpoint(peer, from);
    OnAuthenticatedReceived(peer, now);
    OnHandshakeComplete(peer, now);
    OnSessionDerived(peer, now);
    LogVerbose("peer " + std::to_string(peer->id) + ": handshake completed");
  }
  // Key confirmation: the responder waits for our first packet on the new keys.
  SendStaged(peer, true);
}

void Device::Impl::HandshakeLoop() {
  NameThread("wg-handshakes");
  QueuedHandshake m;
  std::size_t waiting = 0;
  while (handshakes.Pop(&m, &waiting)) {
    if (!life.up()) continue;
    const std::int64_t now = clock->Now();
    auto cfg = config.Shared();
    if (m.kind == PacketKind::kInitiation) {
      HandleInitiation(m.msg.data(), m.from, now, waiting);
    } else {
      HandleResponse(m.msg.data(), m.from, now, waiting);
    }
  }
}

void Device::Impl::HandleCookieReply(std::uint8_t* msg) {
  const std::uint32_t receiver = LoadLE32(msg + kCookieReceiver);
  Peer* peer = indices.AnyPeer(receiver);
  if (!peer) return;
  std::lock_guard lock(peer->mu);
  if (peer->cookies.ConsumeReply(Bytes(msg, kCookieReplySize), clock->Now())) {
    LogVerbose("peer " + std::to_string(peer->id) + ": got a cookie, the peer is under load");
  }
}

// Receives a batch of datagrams and moves what they carry: handshake
// messages are handled one by one; transport data goes through the steps
// below, each over the whole batch, and reaches the TUN device in one write.
int Device::Impl::RxBatch(std::unique_lock<std::mutex>& hold, bool wait, Status* st) {
  RxSide& rx = *rx_side;
  // A round that no thread is working and that is not waiting for its
  // write; with all busy there is nothing for this one to do.
  std::unique_lock<std::mutex> own;
  RxRound* round = nullptr;
  for (auto& r : rx.rounds) {
    own = std::unique_lock(r->mu, std::try_to_lock);
    if (own.owns_lock() && !r->queued.load(std::memory_order_acquire)) {
      round = r.get();
      break;
    }
    if (own.owns_lock()) own.unlock();
  }
  *st = {};
  if (!round) return 0;
  RxRound& side = *round;
  int n = 0;
  *st = wait ? bind->Receive(side.buffers.spans, side.sizes, side.from, &n)
             : bind->TryReceive(side.buffers.spans, side.sizes, side.from, &n);
  if (!*st) return -1;
  if (n <= 0) return n;
  side.stamped = bind->Arrivals(std::span(side.arrivals).first(static_cast<std::size_t>(n)));
  if (side.stamped) {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    side.received_at = static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
  }
  side.turn = rx.next_turn++;
  // Another thread may receive the next batch while this one is opened.
  hold.unlock();
  const std::int64_t now = clock->Now();
  {
    auto cfg = config.Shared();
    SortReceived(side, n);
    side.writes.clear();
    side.write_bufs.clear();
    side.touched.clear();
    side.flows.clear();
    std::size_t light = 0;
    if (!side.items.empty()) {
      FindKeypairs(side);
      CheckCounters(side, now);
      light = PeekFlows(side);
    }
    {
      std::lock_guard turn(rx.write_mu);
      side.announced_turn = side.turn;
      side.announced = true;
      side.light_pending = light > 0;
    }
    rx.write_cv.notify_all();  // a later round may wait for what this one carries
    if (!side.items.empty()) {
      if (light > 0) {
        // A game's datagrams go to the TUN device before the bulk of the
        // batch is opened, and before an earlier round's bulk when no
        // packet of theirs is in it.
        OpenItems(side, 0, light);
        RouteOpened(side, 0, light);
        // Counted before they are written, as the rest is.
        UpdatePeersAfterReceive(side, now, 0, light);
        side.touched.clear();
        WriteAhead ahead;
        {
          std::unique_lock turn(rx.write_mu);
          rx.write_cv.wait(
              turn, [&] { return (ahead = MayWriteAhead(side, light)) != WriteAhead::kNotYet; });
          if (ahead == WriteAhead::kYes) {
            WriteLightAhead(side, light);
            // What is written no longer holds back a later round's packets
            // of the same flows (a tick's next datagrams, the next batch).
            std::erase_if(side.flows, [&](const RxRound::FlowBytes& f) {
              return f.bytes <= kLightFlowBytes &&
                     std::find(side.held.begin(), side.held.end(), f.flow) == side.held.end();
            });
          }
          side.light_pending = false;
        }
        rx.write_cv.notify_all();
      }
      OpenItems(side, light, side.items.size());
      RouteOpened(side, light, side.items.size());
      UpdatePeersAfterReceive(side, now, light, side.items.size());
    }
    // Written in the order received, even a round with nothing to write
    // takes its turn. A round whose turn has not come is left to the
    // thread that writes the turn before it, and this thread is free to
    // take the next batch meanwhile instead of waiting.
    std::lock_guard turn(rx.write_mu);
    if (rx.writing != side.turn) {
      side.queued.store(true, std::memory_order_release);
      return n;
    }
    WriteTurn(side);
    for (bool more = true; more;) {
      more = false;
      for (auto& r : rx.rounds) {
        if (r->queued.load(std::memory_order_acquire) && r->turn == rx.writing) {
          WriteTurn(*r);
          more = true;
        }
      }
    }
  }
  rx.write_cv.notify_all();
  return n;
}

// Writes a round whose turn has come and hands the turn on. write_mu held.
void Device::Impl::WriteTurn(RxRound& side) {
  JudgeDelay(side);
  WriteReceived(side);
  side.announced = false;
  ++rx_side->writing;
  side.queued.store(false, std::memory_order_release);
}

// Classifies each datagram: handshake messages that pass mac1 go to the
// handshake thread's queue (a full queue drops them), cookie replies are
// taken at once, transport data is kept as an item for the steps that follow.
void Device::Impl::SortReceived(RxRound& side, int n) {
  side.items.clear();
  for (int i = 0; i < n; ++i) {
    const std::size_t b = static_cast<std::size_t>(i);
    std::size_t prefix = 0;
    const PacketKind kind =
        config.obf().Classify(side.buffers.spans[b].data(), side.sizes[b], &prefix);
    std::uint8_t* msg = side.buffers.spans[b].data() + prefix;
    switch (kind) {
      case PacketKind::kInitiation:
      case PacketKind::kResponse: {
        const std::size_t len = kind == PacketKind::kInitiation ? kInitiationSize : kResponseSize;
        if (!config.has_key() || !config.checker().CheckMac1(Bytes(msg, len))) {
          Count(Drop::kBadMac);
        } else if (!handshakes.Push(kind, msg, len, side.from[b])) {
          Count(Drop::kHandshakeQueueFull);
        }
        break;
      }
      case PacketKind::kCookieReply:
        HandleCookieReply(msg);
        break;
      case PacketKind::kTransport:
        side.items.push_back(RxRound::Item{b, msg, side.sizes[b] - prefix,
                                           LoadLE64(msg + kDataCounter), nullptr, nullptr, false});
        break;
      case PacketKind::kUnknown:
        Count(Drop::kUnknownMessage);
        break;
    }
  }
}

// The keypair and peer of each item, by its receiver index (one lock of the
// index table for the batch).
void Device::Impl::FindKeypairs(RxRound& side) {
  const IndexTable::Batch table(indices);
  for (auto& it : side.items) {
    const IndexEntry* e = table.Find(LoadLE32(it.msg + kDataReceiver));
    if (!e || !e->keypair) {
      Count(Drop::kUnknownIndex);
      continue;
    }
    it.kp = e->keypair;
    it.peer = e->peer;
  }
}

// Marks the items worth opening: keys young enough, a counter the replay
// window has not seen.
void Device::Impl::CheckCounters(RxRound& side, std::int64_t now) {
  for (auto& it : side.items) {
    if (!it.kp) continue;
    if (now - it.kp->created >= kRejectAfterTime || it.counter >= kRejectAfterMessages) {
      Count(Drop::kExpiredKeys);
      continue;
    }
    std::lock_guard lock(it.kp->replay_mu);
    it.ok = it.kp->replay.Check(it.counter);
    if (!it.ok) Count(Drop::kReplayed);
  }
}

// Decrypts the marked items in place (in parallel for big batches).
void Device::Impl::OpenItems(RxRound& side, std::size_t from, std::size_t to) {
  auto items = std::span(side.items).subspan(from, to - from);
  std::size_t bytes = 0, marked = 0;
  for (const auto& it : items) {
    if (!it.ok) continue;
    bytes += it.len;
    ++marked;
  }
  auto open = [&](std::size_t i) {
    RxRound::Item& it = items[i];
    if (!it.ok) return;
    it.ok = AeadOpen(it.kp->recv, it.counter,
                     Bytes(it.msg + kTransportHeaderSize, it.len - kTransportHeaderSize), {},
                     it.msg + kTransportHeaderSize);
  };
  if (items.size() >= kParallelMinPackets && bytes >= kParallelMinBytes) {
    pool.ParallelFor(items.size(), open);
  } else {
    for (std::size_t i = 0; i < items.size(); ++i) open(i);
  }
  const auto opened = static_cast<std::size_t>(
      std::count_if(items.begin(), items.end(), [](const auto& it) { return it.ok; }));
  if (opened < marked) Count(Drop::kBadTag, marked - opened);
}

// Which flow each item that may be opened carries, read from the first
// block of its payload before it is authenticated (it only decides the
// order of writes), and the light flows' items put first: flows that
// brought no more than a full packet's worth to the batch (a game's tick,
// a ping, an acknowledgement), each flow's items in their order. Gives how
// many items are light.
std::size_t Device::Impl::PeekFlows(RxRound& side) {
  RxSide& rx = *rx_side;
  side.flows.clear();
  for (auto& it : side.items) {
    it.flow = 0;
    if (!it.ok || it.len < kTransportMinSize) continue;
    const std::size_t plain = it.len - kTransportMinSize;
    std::uint8_t head[64];
    const std::size_t n = std::min<std::size_t>(plain, sizeof(head));
    AeadPeek(it.kp->recv, it.counter, it.msg + kTransportHeaderSize, n, head);
    it.flow = FlowHashOf(rx.flow_seed, head, n) | 1;  // 0: none
    auto f = std::find_if(side.flows.begin(), side.flows.end(),
                          [&](const RxRound::FlowBytes& x) { return x.flow == it.flow; });
    if (f == side.flows.end()) {
      side.flows.push_back({it.flow, 0});
      f = side.flows.end() - 1;
    }
    f->bytes += plain;
  }
  auto light = [&](const RxRound::Item& it) {
    if (it.flow == 0) return false;
    for (const auto& f : side.flows)
      if (f.flow == it.flow) return f.bytes <= kLightFlowBytes;
    return false;
  };
  auto mid = std::stable_partition(side.items.begin(), side.items.end(), light);
  return static_cast<std::size_t>(mid - side.items.begin());
}

// Whether the light flows of this round may reach the TUN device before
// the rounds received before it: each of those has said which flows it
// carries. Ours that are among them wait for this round's turn (`held`),
// unless they are light there too and about to be written (the earlier
// round writes its light flows first, a few microseconds from now, rather
// than after its bulk). write_mu held.
WriteAhead Device::Impl::MayWriteAhead(RxRound& side, std::size_t light) const {
  const RxSide& rx = *rx_side;
  side.held.clear();
  // Each turn from the one being written to ours belongs to a round that
  // has received it; every one of them must have said what it carries.
  std::uint64_t earlier = 0;
  for (const auto& r : rx.rounds) {
    const RxRound& o = *r;
    if (&o == &side || !o.announced || o.announced_turn >= side.turn) continue;
    ++earlier;
    for (std::size_t i = 0; i < light; ++i) {
      for (const auto& f : o.flows) {
        if (f.flow != side.items[i].flow) continue;
        if (o.light_pending && f.bytes <= kLightFlowBytes) return WriteAhead::kNotYet;
        side.held.push_back(f.flow);
        break;
      }
    }
  }
  // A round that has received an earlier turn is about to say what it
  // carries.
  return earlier == side.turn - rx.writing ? WriteAhead::kYes : WriteAhead::kNotYet;
}

// Accepts each opened item into its replay window, notes its peer, and
// queues the IP packet it carries for the TUN device when its source is one
// the peer may use.
void Device::Impl::RouteOpened(RxRound& side, std::size_t from, std::size_t to) {
  const std::size_t s4 = config.obf().prefix(kMsgTransport);
  // Kept with the round: another thread may write it, after a change of
  // the settings.
  side.write_at = s4 + kTransportHeaderSize;
  for (auto& it : std::span(side.items).subspan(from, to - from)) {
    if (!it.ok) continue;
    {
      std::lock_guard lock(it.kp->replay_mu);
      if (!it.kp->replay.Accept(it.counter)) {
        it.ok = false;
        Count(Drop::kReplayed);
        continue;
      }
    }
    auto t = std::find_if(side.touched.begin(), side.touched.end(),
                          [&](const RxRound::PeerRx& r) { return r.peer == it.peer; });
    if (t == side.touched.end()) {
      side.touched.push_back(RxRound::PeerRx{it.peer, it.buf, 0, false});
      t = side.touched.end() - 1;
    }
    t->last_buf = std::max(t->last_buf, it.buf);  // the latest datagram
    t->bytes += side.sizes[it.buf];
    const std::size_t plain = it.len - kTransportMinSize;
    if (plain == 0) continue;  // keepalive
    t->data = true;
    std::uint8_t* ip = it.msg + kTransportHeaderSize;
    const std::size_t iplen = IpLength(ip, plain);
    if (iplen == 0) {
      Count(Drop::kNotIp);
      continue;
    }
    const bool v4 = (ip[0] >> 4) == 4;
    Peer* owner =
        config.Route(v4 ? AllowedIps<Peer>::kV4 : AllowedIps<Peer>::kV6, ip + (v4 ? 12 : 8));
    if (owner != it.peer) {
      Count(Drop::kSourceNotAllowed);
      continue;
    }
    side.writes.emplace_back(side.buffers.spans[it.buf].data(), s4 + kTransportHeaderSize + iplen);
    side.write_bufs.push_back(it.buf);
  }
}

// Orders the batch's packets for the TUN device: those of light flows (a
// game's tick, an acknowledgement) first, the rest after them, each flow
// in its order; and takes from the heaviest flow what the socket's delay
// calls for.
void Device::Impl::JudgeDelay(RxRound& side) {
  if (side.writes.empty()) return;
  const std::size_t at = side.write_at;
  side.judged.clear();
  for (std::size_t i = 0; i < side.writes.size(); ++i) {
    const std::int64_t wait =
        side.stamped && side.arrivals[side.write_bufs[i]] >= 0
            ? std::max<std::int64_t>(side.received_at - side.arrivals[side.write_bufs[i]], 0)
            : -1;
    side.judged.push_back(
        ReceiveDelay::Packet{side.writes[i].data() + at, side.writes[i].size() - at, wait});
  }
  const std::int64_t now = std::chrono::steady_clock::now().time_since_epoch().count();
  rx_side->delay.Judge(side.judged, now, &side.verdicts);
  side.ordered.clear();
  std::uint64_t dropped = 0;
  for (std::size_t i = 0; i < side.writes.size(); ++i) {
    if (side.verdicts[i] == ReceiveDelay::Verdict::kLight) side.ordered.push_back(side.writes[i]);
    if (side.verdicts[i] == ReceiveDelay::Verdict::kDrop) ++dropped;
  }
  for (std::size_t i = 0; i < side.writes.size(); ++i) {
    if (side.verdicts[i] == ReceiveDelay::Verdict::kBulk) side.ordered.push_back(side.writes[i]);
  }
  if (dropped) Count(Drop::kQueueDelay, dropped);
  side.writes.swap(side.ordered);
}

// For each peer heard from: confirms the responder's pending keys on their
// first use, follows its endpoint, counts its bytes and tells the timers.
void Device::Impl::UpdatePeersAfterReceive(RxRound& side, std::int64_t now, std::size_t from,
                                           std::size_t to) {
  for (auto& t : side.touched) {
    Peer* peer = t.peer;
    bool promoted = false;
    bool rekey = false;
    {
      std::lock_guard lock(peer->mu);
      // Only items opened by now confirm the pending keys: the rest of the
      // batch is not authenticated yet.
      bool used_next = false;
      for (auto& it : std::span(side.items).subspan(from, to - from)) {
        if (it.ok && it.peer == peer && peer->next && it.kp == peer->next) used_next = true;
      }
      if (used_next) {
        if (peer->prev) indices.Drop(peer->prev->local_index);
        peer->prev = std::move(peer->cur);
        peer->cur = std::move(peer->next);
        peer->next.reset();
        OnHandshakeComplete(peer, now);
        promoted = true;
        LogVerbose("peer " + std::to_string(peer->id) + ": handshake completed");
      }
      UpdateEndpoint(peer, side.from[t.last_buf]);
      peer->rx_bytes += t.bytes;
      OnAuthenticatedReceived(peer, now);
      if (t.data) OnDataReceived(peer, now);
      if (peer->cur && peer->cur->initiator && !peer->sent_lastminute_handshake &&
          now - peer->cur->created >= kRekeyOnReceiveAge) {
        peer->sent_lastminute_handshake = true;
        rekey = true;
      }
    }
    if (promoted) SendStaged(peer, false);
    if (rekey) Initiate(peer, false);
  }
}

// Writes the queued IP packets to the TUN device in one call.
void Device::Impl::WriteReceived(RxRound& side) { WriteToTun(side.writes, side.write_at); }

void Device::Impl::WriteToTun(std::span<std::span<std::uint8_t>> writes, std::size_t at) {
  if (writes.empty()) return;
  int count = 0;
  Status ws = tun->Write(writes, at, &count);
  if (!ws) {
    Count(Drop::kTunWriteFailed, writes.size());
    LogError("cannot write to the TUN device: " + ws.message());
  }
}

// Writes the light flows' packets that may go ahead; the held ones stay
// for the round's turn, in their order. write_mu held.
void Device::Impl::WriteLightAhead(RxRound& side, std::size_t light) {
  auto held = [&](std::size_t buf) {
    for (std::size_t i = 0; i < light; ++i) {
      if (side.items[i].buf != buf) continue;
      return std::find(side.held.begin(), side.held.end(), side.items[i].flow) != side.held.end();
    }
    return false;
  };
  side.ahead.clear();
  std::size_t keep = 0;
  for (std::size_t i = 0; i < side.writes.size(); ++i) {
    if (held(side.write_bufs[i])) {
      side.writes[keep] = side.writes[i];
      side.write_bufs[keep] = side.write_bufs[i];
      ++keep;
    } else {
      side.ahead.push_back(side.writes[i]);
    }
  }
  side.writes.resize(keep);
  side.write_bufs.resize(keep);
  WriteToTun(side.ahead, side.write_at);
}

}  // namespace talvo::engine
