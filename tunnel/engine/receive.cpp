// Receiving: handshake messages and cookie replies, and the bind side of
// the packet path (receive a batch, classify, open, check, write to TUN).

#include <algorithm>
#include <cstring>

#include "tunnel/engine/device_impl.h"
#include "tunnel/engine/packet_sides.h"

namespace talvo::engine {

bool Device::Impl::UnderLoad(std::int64_t now) {
  std::lock_guard lock(load_mu);
  if (now - load_window_start >= kLoadWindow) {
    load_window_start = now;
    load_count = 0;
  }
  if (++load_count > kLoadPerWindow) under_load_until = now + kUnderLoadHold;
  return now < under_load_until;
}

bool Device::Impl::RateLimitAllows(const Endpoint& from, std::int64_t now) {
  std::uint8_t src[18];
  std::size_t n = SourceBytes(from.addr, src);
  // The address alone, without the port.
  n -= 2;
  std::vector<std::uint8_t> key(src, src + n);
  std::lock_guard lock(load_mu);
  if (now - buckets_swept > kSecond) {
    for (auto it = buckets.begin(); it != buckets.end();) {
      it = now - it->second.last > kSecond ? buckets.erase(it) : std::next(it);
    }
    buckets_swept = now;
  }
  auto [it, fresh] = buckets.try_emplace(key);
  Bucket& b = it->second;
  if (fresh) {
    b.tokens = kRateBurst;
  } else {
    b.tokens = std::min(kRateBurst,
                        b.tokens + static_cast<double>(now - b.last) / kSecond * kRatePerSecond);
  }
  b.last = now;
  if (b.tokens < 1) return false;
  b.tokens -= 1;
  return true;
}

void Device::Impl::SendCookieReply(std::uint8_t* msg, std::size_t len, std::uint32_t sender,
                                   const Endpoint& from, std::int64_t now) {
  const std::size_t s3 = obf.prefix(kMsgCookieReply);
  std::vector<std::uint8_t> out(s3 + kCookieReplySize);
  WireRandomBytes(MutBytes(out.data(), s3));
  checker.MakeReply(Bytes(msg, len), sender, from.addr, now, out.data() + s3);
  StoreLE32(out.data() + s3, obf.header(kMsgCookieReply).Pick());
  std::span<const std::uint8_t> one(out);
  if (up) bind->Send(std::span<const std::span<const std::uint8_t>>(&one, 1), from);
}

void Device::Impl::HandleInitiation(std::uint8_t* msg, const Endpoint& from, std::int64_t now) {
  if (!has_key || !checker.CheckMac1(Bytes(msg, kInitiationSize))) return;
  const std::uint32_t sender = LoadLE32(msg + kInitSender);
  if (UnderLoad(now)) {
    if (!checker.CheckMac2(Bytes(msg, kInitiationSize), from.addr, now)) {
      SendCookieReply(msg, kInitiationSize, sender, from, now);
      return;
    }
    if (!RateLimitAllows(from, now)) return;
  }
  noise::State st;
  noise::Begin(&st, Identifier(), pub);
  Key e, s;
  std::uint8_t ts[kTimestampLen];
  if (!noise::ReadMsg1(&st, priv, Bytes(msg + kInitNoise, kInitMac1 - kInitNoise), &e, &s, ts)) {
    return;
  }
  Peer* peer = FindPeer(s);
  if (!peer) return;
  std::vector<Outgoing> out(1);
  Endpoint to;
  {
    std::lock_guard lock(peer->mu);
    if (std::memcmp(ts, peer->last_timestamp, kTimestampLen) <= 0) {
      LogVerbose("peer " + std::to_string(peer->id) + ": initiation with an old timestamp dropped");
      return;
    }
    if (peer->last_initiation_consumed >= 0 &&
        now - peer->last_initiation_consumed < kInitiationMinInterval) {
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
    const std::uint32_t local = NewIndex(peer, kp);
    StoreLE32(resp + kRespSender, local);
    StoreLE32(resp + kRespReceiver, sender);
    Key er;
    GeneratePrivate(&er);
    const bool ok = noise::WriteMsg2(&st, er, e, s, peer->psk, {}, resp + kRespNoise);
    Wipe(er);
    if (!ok) {
      DropIndex(local);
      return;
    }
    peer->cookies.AddMacs(MutBytes(resp, sizeof(resp)), now);
    noise::Split(st, &kp->recv, &kp->send);
    kp->created = now;
    kp->initiator = false;
    kp->local_index = local;
    kp->remote_index = sender;
    if (peer->next) DropIndex(peer->next->local_index);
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

void Device::Impl::HandleResponse(std::uint8_t* msg, const Endpoint& from, std::int64_t now) {
  if (!has_key || !checker.CheckMac1(Bytes(msg, kResponseSize))) return;
  if (UnderLoad(now)) {
    if (!checker.CheckMac2(Bytes(msg, kResponseSize), from.addr, now)) {
      SendCookieReply(msg, kResponseSize, LoadLE32(msg + kRespSender), from, now);
      return;
    }
    if (!RateLimitAllows(from, now)) return;
  }
  const std::uint32_t receiver = LoadLE32(msg + kRespReceiver);
  Peer* peer = nullptr;
  {
    std::lock_guard lock(index_mu);
    auto it = indices.find(receiver);
    if (it == indices.end() || it->second.keypair) return;
    peer = it->second.peer;
  }
  {
    std::lock_guard lock(peer->mu);
    if (peer->hs.state != Handshake::kInitiationSent || peer->hs.local_index != receiver) return;
    noise::State st = peer->hs.noise;
    std::uint8_t none[1];
    if (!noise::ReadMsg2(&st, peer->hs.e_priv, priv, peer->psk,
                         Bytes(msg + kRespNoise, kRespMac1 - kRespNoise), none)) {
      return;
    }
    peer->rx_bytes += obf.prefix(kMsgResponse) + kResponseSize;
    auto kp = std::make_shared<Keypair>();
    noise::Split(st, &kp->send, &kp->recv);
    kp->created = now;
    kp->initiator = true;
    kp->local_index = receiver;
    kp->remote_index = LoadLE32(msg + kRespSender);
    {
      std::lock_guard ilock(index_mu);
      indices[receiver] = IndexEntry{peer, kp};
    }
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

void Device::Impl::HandleCookieReply(std::uint8_t* msg) {
  const std::uint32_t receiver = LoadLE32(msg + kCookieReceiver);
  Peer* peer = nullptr;
  {
    std::lock_guard lock(index_mu);
    auto it = indices.find(receiver);
    if (it == indices.end()) return;
    peer = it->second.peer;
  }
  std::lock_guard lock(peer->mu);
  if (peer->cookies.ConsumeReply(Bytes(msg, kCookieReplySize), clock->Now())) {
    LogVerbose("peer " + std::to_string(peer->id) + ": got a cookie, the peer is under load");
  }
}

int Device::Impl::RxBatch(bool wait, Status* st) {
  RxSide& side = *rx_side;
  auto& bufs = side.buffers.spans;
  auto& sizes = side.sizes;
  auto& from = side.from;
  auto& items = side.items;
  auto& writes = side.writes;
  auto& touched = side.touched;
  using Item = RxSide::Item;
  using PeerRx = RxSide::PeerRx;
  int n = 0;
  *st = wait ? bind->Receive(bufs, sizes, from, &n) : bind->TryReceive(bufs, sizes, from, &n);
  if (!*st) return -1;
  if (n <= 0) return n;
  const std::int64_t now = clock->Now();
  std::shared_lock cfg(cfg_mu);
  items.clear();
  for (int i = 0; i < n; ++i) {
    const std::size_t b = static_cast<std::size_t>(i);
    std::size_t prefix = 0;
    const PacketKind kind = obf.Classify(bufs[b].data(), sizes[b], &prefix);
    std::uint8_t* msg = bufs[b].data() + prefix;
    switch (kind) {
      case PacketKind::kInitiation:
        HandleInitiation(msg, from[b], now);
        break;
      case PacketKind::kResponse:
        HandleResponse(msg, from[b], now);
        break;
      case PacketKind::kCookieReply:
        HandleCookieReply(msg);
        break;
      case PacketKind::kTransport:
        items.push_back(
            Item{b, msg, sizes[b] - prefix, LoadLE64(msg + kDataCounter), nullptr, nullptr, false});
        break;
      case PacketKind::kUnknown:
        break;
    }
  }
  if (items.empty()) return n;
  {
    std::lock_guard lock(index_mu);
    for (auto& it : items) {
      auto e = indices.find(LoadLE32(it.msg + kDataReceiver));
      if (e == indices.end() || !e->second.keypair) continue;
      it.kp = e->second.keypair;
      it.peer = e->second.peer;
    }
  }
  std::size_t total = 0;
  for (auto& it : items) {
    if (!it.kp) continue;
    if (now - it.kp->created >= kRejectAfterTime || it.counter >= kRejectAfterMessages) continue;
    std::lock_guard lock(it.kp->replay_mu);
    it.ok = it.kp->replay.Check(it.counter);
    total += it.len;
  }
  auto open = [&](std::size_t i) {
    Item& it = items[i];
    if (!it.ok) return;
    it.ok = AeadOpen(it.kp->recv, it.counter,
                     Bytes(it.msg + kTransportHeaderSize, it.len - kTransportHeaderSize), {},
                     it.msg + kTransportHeaderSize);
  };
  if (items.size() >= kParallelMinPackets && total >= kParallelMinBytes) {
    pool.ParallelFor(items.size(), open);
  } else {
    for (std::size_t i = 0; i < items.size(); ++i) open(i);
  }
  writes.clear();
  touched.clear();
  const std::size_t s4 = obf.prefix(kMsgTransport);
  for (auto& it : items) {
    if (!it.ok) continue;
    {
      std::lock_guard lock(it.kp->replay_mu);
      if (!it.kp->replay.Accept(it.counter)) {
        it.ok = false;
        continue;
      }
    }
    auto t = std::find_if(touched.begin(), touched.end(),
                          [&](const PeerRx& r) { return r.peer == it.peer; });
    if (t == touched.end()) {
      touched.push_back(PeerRx{it.peer, it.buf, 0, false});
      t = touched.end() - 1;
    }
    t->last_buf = it.buf;
    t->bytes += sizes[it.buf];
    const std::size_t plain = it.len - kTransportMinSize;
    if (plain == 0) continue;  // keepalive
    t->data = true;
    std::uint8_t* ip = it.msg + kTransportHeaderSize;
    const std::size_t iplen = IpLength(ip, plain);
    if (iplen == 0) continue;
    const bool v4 = (ip[0] >> 4) == 4;
    Peer* owner =
        routes.Lookup(v4 ? AllowedIps<Peer>::kV4 : AllowedIps<Peer>::kV6, ip + (v4 ? 12 : 8));
    if (owner != it.peer) continue;
    writes.emplace_back(bufs[it.buf].data(), s4 + kTransportHeaderSize + iplen);
  }
  for (auto& t : touched) {
    Peer* peer = t.peer;
    bool promoted = false;
    bool rekey = false;
    {
      std::lock_guard lock(peer->mu);
      // Any packet on the responder's pending keys confirms them.
      bool used_next = false;
      for (auto& it : items) {
        if (it.ok && it.peer == peer && peer->next && it.kp == peer->next) used_next = true;
      }
      if (used_next) {
        if (peer->prev) DropIndex(peer->prev->local_index);
        peer->prev = std::move(peer->cur);
        peer->cur = std::move(peer->next);
        peer->next.reset();
        OnHandshakeComplete(peer, now);
        promoted = true;
        LogVerbose("peer " + std::to_string(peer->id) + ": handshake completed");
      }
      UpdateEndpoint(peer, from[t.last_buf]);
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
  if (!writes.empty()) {
    int count = 0;
    Status ws = tun->Write(writes, s4 + kTransportHeaderSize, &count);
    if (!ws) LogError("cannot write to the TUN device: " + ws.message());
  }
  return n;
}

}  // namespace talvo::engine
