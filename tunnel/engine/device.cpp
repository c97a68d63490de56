// The device: construction, lifecycle (up, down, close, the bind's port),
// and the index table with the keypairs it points to.

#include "tunnel/engine/device.h"

#include <algorithm>

#include "tunnel/engine/device_impl.h"
#include "tunnel/engine/packet_sides.h"

namespace talvo::engine {

// The threads start at the end of the body, because their loops use the sides, the shared wait and
// the crypto set up before.
Device::Impl::Impl(std::unique_ptr<TunDevice> t, std::unique_ptr<Bind> b, Logger l, DeviceOptions o)
    : tun(std::move(t)),
      bind(std::move(b)),
      logger(std::move(l)),
      clock(o.clock ? o.clock : SystemClock()),
      options(o),
      pool(CryptoWorkers(o.crypto_workers)) {
  InitCrypto();
  int m = 0;
  // A failed or non-positive answer leaves the default of 1420 in place.
  if (tun->MTU(&m) && m > 0) mtu = m;
  tun_side = std::make_unique<TunSide>(std::clamp(tun->BatchSize(), 1, kMaxBatch), kQueueSlots);
  rx_side = std::make_unique<RxSide>(std::clamp(bind->BatchSize(), 1, kMaxBatch));
  int socks[2];
  // The shared wait needs a descriptor and a non-blocking read on both sides. It is opened before
  // any thread starts, since each packet thread asks enabled() once to choose its loop.
  if (tun->File() >= 0 && tun->CanTryRead() && bind->CanTryReceive() && bind->Descriptors(socks)) {
    joint.Open();
  }
  life.StartTunThreads([this] { joint.enabled() ? JointLoop(false) : TunReadLoop(); },
                       [this] { TunEventLoop(); });
  if (options.timer_thread) life.StartTimer([this] { TimerLoop(); });
  life.StartHandshakes([this] { HandshakeLoop(); });
}

Device::Impl::~Impl() = default;

Device::Device(std::unique_ptr<TunDevice> tun, std::unique_ptr<Bind> bind, Logger logger,
               DeviceOptions options)
    : impl_(std::make_unique<Impl>(std::move(tun), std::move(bind), std::move(logger), options)) {}

// Close joins the threads while Impl's members still exist; after an explicit Close this second
// call returns early.
Device::~Device() { impl_->Close(); }

Status Device::IpcSet(std::string_view text) { return impl_->Set(text); }
std::string Device::IpcGet() { return impl_->Get(); }
std::vector<PeerStats> Device::Stats() { return impl_->PeerCounters(); }
Status Device::Up() { return impl_->Up(); }
Status Device::Down() { return impl_->Down(); }
void Device::Close() { impl_->Close(); }
void Device::ProcessTimers() { impl_->ProcessTimers(); }
std::uint16_t Device::ListenPort() const { return impl_->life.port(); }

const char* DropName(Drop d) {
  switch (d) {
    case Drop::kUnknownMessage:
      return "unknown_message";
    case Drop::kBadMac:
      return "bad_mac";
    case Drop::kCookieSent:
      return "cookie_sent";
    case Drop::kRateLimited:
      return "rate_limited";
    case Drop::kBadHandshake:
      return "bad_handshake";
    case Drop::kStaleHandshake:
      return "stale_handshake";
    case Drop::kUnknownIndex:
      return "unknown_index";
    case Drop::kExpiredKeys:
      return "expired_keys";
    case Drop::kReplayed:
      return "replayed";
    case Drop::kBadTag:
      return "bad_tag";
    case Drop::kNotIp:
      return "not_ip";
    case Drop::kSourceNotAllowed:
      return "source_not_allowed";
    case Drop::kTunNotIp:
      return "tun_not_ip";
    case Drop::kNoRoute:
      return "no_route";
    case Drop::kNoRoom:
      return "no_room";
    case Drop::kStagedOverflow:
      return "staged_overflow";
    case Drop::kHandshakeQueueFull:
      return "handshake_queue_full";
    case Drop::kSendFailed:
      return "send_failed";
    case Drop::kTunWriteFailed:
      return "tun_write_failed";
    case Drop::kQueueDelay:
      return "queue_delay";
    case Drop::kQueueOverflow:
      return "queue_overflow";
    case Drop::kCount:
      break;
  }
  return "?";
}

// Each counter is loaded on its own, so the list is no single snapshot while packets are moving.
std::vector<std::pair<std::string, std::uint64_t>> Device::Drops() const {
  std::vector<std::pair<std::string, std::uint64_t>> out;
  for (int i = 0; i < static_cast<int>(Drop::kCount); ++i)
    out.emplace_back(DropName(static_cast<Drop>(i)), impl_->drops[i].load());
  return out;
}

std::uint64_t Device::ContendedSpells() const { return impl_->contention.Spells(); }

// The caller holds the lifecycle's lock. On failure no receiver has been started, and a bind that
// opened but refused the mark is closed again.
Status Device::Impl::OpenBindLocked(std::uint16_t port) {
  std::uint16_t actual = 0;
  Status st = bind->Open(port, &actual);
  if (!st)
    return Status::Error("cannot open UDP port " + std::to_string(port) + ": " + st.message());
  // Changes of the mark hold the lifecycle's lock too, as we do here.
  if (config.fwmark() != 0) {
    st = bind->SetMark(config.fwmark());
    if (!st) {
      bind->Close();
      return Status::Error("cannot set fwmark: " + st.message());
    }
  }
  // Starts only once the mark is set. `actual` is the port the bind reported, which differs from
  // `port` when 0 asked for any.
  life.StartReceiver(actual, [this] { joint.enabled() ? JointLoop(true) : ReceiveLoop(); });
  joint.Wake();  // the waiting thread takes the new sockets into its wait
  return Status();
}

// The stop is signalled before the wake-ups, so that a woken thread finds it set instead of going
// back to sleep. The bind closes before the join because a receiver in ReceiveLoop may be blocked
// in the bind, where the shared wait's wake-ups do not reach it.
void Device::Impl::StopReceiver() {
  if (!life.SignalReceiverStop()) return;
  joint.Wake();
  joint.WakeParked();
  // A thread in poll() keeps the sockets alive, and bound to their port,
  // until it returns; the wake-up above makes it return.
  joint.WaitOutPoll();
  bind->Close();
  life.JoinReceiver();
}

Status Device::Impl::Up() {
  auto state = life.Serialize();
  if (life.closed()) return Status::Error("device is closed");
  if (life.up()) return Status();
  std::uint16_t port;
  {
    // Held just to read the port, not while sockets open and the receiver starts.
    auto cfg = config.Shared();
    port = config.listen_port();
  }
  // Set before the bind opens, since the receiver starts inside OpenBindLocked and sends are
  // dropped while the device is down; undone if opening fails.
  life.set_up(true);
  Status st = OpenBindLocked(port);
  if (!st) {
    life.set_up(false);
    return st;
  }
  auto cfg = config.Shared();
  for (auto& [key, peer] : config.peers()) {
    if (peer->keepalive_interval != 0) SendKeepalive(peer.get());
  }
  return Status();
}

// Marks the device down first, which stops counted sends, then ends the receiver, and only then
// clears each peer under its own lock. Peers, their endpoints and their routes stay for the next
// Up.
Status Device::Impl::Down() {
  auto state = life.Serialize();
  if (!life.up()) return Status();
  life.set_up(false);
  StopReceiver();
  auto cfg = config.Shared();
  for (auto& [key, peer] : config.peers()) {
    std::lock_guard lock(peer->mu);
    ZeroKeys(peer.get());
    peer->staged.clear();
    peer->t_retransmit = peer->t_send_keepalive = peer->t_new_handshake = 0;
    peer->t_zero_keys = peer->t_persistent = 0;
    peer->handshake_attempts = 0;
    // Back up, the first handshake goes out at once.
    peer->last_initiation_sent = -1;
  }
  return Status();
}

void Device::Impl::Close() {
  // Only the first call gets past this; a later one returns without repeating the teardown.
  if (!life.MarkClosed()) return;
  joint.Wake();
  joint.WakeParked();
  {
    auto state = life.Serialize();
    life.set_up(false);
    StopReceiver();
  }
  // Closed before the join, so that a thread blocked reading the device can come back and end.
  tun->Close();
  life.JoinTunThreads();
  // No packet thread queues handshake messages any more.
  handshakes.Stop();
  life.JoinHandshakes();
  timers.Stop();
  life.JoinTimer();
  // Taken only after the joins: the packet threads and timers take this lock shared, so joining
  // them while holding it alone could deadlock.
  auto cfg = config.Exclusive();
  for (auto& [key, peer] : config.peers()) {
    // The lock ends with each pass of the loop, before config.Clear() destroys the peer and its
    // mutex.
    std::lock_guard lock(peer->mu);
    ZeroKeys(peer.get());
  }
  config.Clear();
  indices.Clear();
}

// Each index is dropped before the slot or handshake it is read from is cleared. A batch that
// still holds a shared_ptr to a keypair keeps that keypair alive, but the table no longer leads to
// it.
void Device::Impl::ZeroKeys(Peer* peer) {
  for (auto* slot : {&peer->prev, &peer->cur, &peer->next}) {
    if (*slot) indices.Drop((*slot)->local_index);
    slot->reset();
  }
  indices.Drop(peer->hs.local_index);
  peer->hs.Clear();
}

// Both limits are exclusive: a keypair whose age equals kRejectAfterTime is already refused.
bool Device::Impl::KeypairUsable(const Keypair& kp, std::int64_t now) const {
  return now - kp.created < kRejectAfterTime && kp.send_counter.load() < kRejectAfterMessages;
}

// Makes kp current and keeps one older keypair for late packets. With prev A, cur B and no next,
// installing C drops A's index and leaves prev B, cur C. With next N, the indices of A and B both
// go, leaving prev N, cur C. The index of kp itself is not entered here.
void Device::Impl::InstallKeypair(Peer* peer, std::shared_ptr<Keypair> kp) {
  if (peer->prev) indices.Drop(peer->prev->local_index);
  if (peer->next) {
    // Both sides initiated at once: the keys we answered with stay usable for
    // receiving, since the peer sends on them.
    if (peer->cur) indices.Drop(peer->cur->local_index);
    peer->prev = std::move(peer->next);
    peer->next.reset();
  } else {
    peer->prev = std::move(peer->cur);
  }
  peer->cur = std::move(kp);
}

void Device::Impl::UpdateEndpoint(Peer* peer, const Endpoint& from) {
  // roam_to is asked only about a move: a peer without an endpoint takes the first address
  // unasked, and an unchanged address needs no answer.
  if (peer->has_endpoint && !(peer->endpoint == from) && options.roam_to &&
      !options.roam_to(from)) {
    return;
  }
  if (!peer->has_endpoint || !(peer->endpoint == from)) {
    peer->endpoint = from;
    peer->has_endpoint = true;
  }
}

}  // namespace talvo::engine
