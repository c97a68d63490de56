#include "tunnel/engine/device.h"

#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "tunnel/engine/device_impl.h"

namespace talvo::engine {

namespace {

constexpr std::string_view kIdentifier = "WireGuard v1 zx2c4 Jason@zx2c4.com";
constexpr int kMaxBatch = 128;
// Room in front of a packet read from the TUN device: the transport header and
// a random prefix of up to 256 bytes without moving the packet.
constexpr std::size_t kHeadroom = kTransportHeaderSize + 256;
constexpr std::size_t kPacketRoom = 65536;
constexpr std::size_t kTxBufSize = kHeadroom + kPacketRoom + 64;
constexpr std::size_t kRxBufSize = 65536;
constexpr std::size_t kMaxStaged = 128;
// Handshake messages per 1/8 s beyond which we ask for cookies (128/s).
constexpr int kLoadPerWindow = 16;
constexpr std::int64_t kLoadWindow = kSecond / 8;
constexpr std::int64_t kUnderLoadHold = kSecond;
// Per source address while under load: 20 handshakes a second, bursts of 5.
constexpr double kRatePerSecond = 20;
constexpr double kRateBurst = 5;
// Batches below this stay on the calling thread.
// Waking a worker costs a few microseconds; a batch must carry enough crypto
// to pay for it (16 full-size packets are about 10 us of ChaCha20-Poly1305).
constexpr std::size_t kParallelMinPackets = 16;
constexpr std::size_t kParallelMinBytes = 16 * 1400;
// Rounds without a packet between two yields while a thread polls (each
// round is a few system calls, about 3 us here).
constexpr int kIdleRoundsPerYield = 16;

Bytes Identifier() {
  return Bytes(reinterpret_cast<const std::uint8_t*>(kIdentifier.data()), kIdentifier.size());
}

void Tai64n(std::int64_t wall_ns, std::uint8_t out[kTimestampLen]) {
  const std::uint64_t sec = 0x400000000000000aULL + static_cast<std::uint64_t>(wall_ns / kSecond);
  const std::uint32_t nsec = static_cast<std::uint32_t>(wall_ns % kSecond);
  for (int i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(sec >> (56 - 8 * i));
  for (int i = 0; i < 4; ++i) out[8 + i] = static_cast<std::uint8_t>(nsec >> (24 - 8 * i));
}

// Names show in top -H and in debuggers (at most 15 characters).
void NameThread(const char* name) { pthread_setname_np(pthread_self(), name); }

std::unique_ptr<std::uint8_t[]> Buffer(std::size_t n) {
  return std::unique_ptr<std::uint8_t[]>(new std::uint8_t[n]);
}

// `count` buffers of `size` bytes for one packet thread, and their spans.
struct Buffers {
  Buffers(int count, std::size_t size) {
    for (int i = 0; i < count; ++i) {
      store.push_back(Buffer(size));
      spans.emplace_back(store.back().get(), size);
    }
  }
  std::vector<std::unique_ptr<std::uint8_t[]>> store;
  std::vector<std::span<std::uint8_t>> spans;
};

int CryptoWorkers(int requested) {
  if (requested >= 0) return requested;
  // The packet threads keep a core each; helpers take from what is left,
  // and more than two did not pay in measurements (wake-ups cost more than
  // the crypto they take over).
  const unsigned n = std::thread::hardware_concurrency();
  if (n < 4) return 0;
  return n < 6 ? 1 : 2;
}

std::uint16_t Be16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }

// Length of the IP packet at p (the rest is padding); 0 when it is not one.
std::size_t IpLength(const std::uint8_t* p, std::size_t n) {
  if (n >= 20 && (p[0] >> 4) == 4) {
    const std::size_t len = Be16(p + 2);
    return len >= 20 && len <= n ? len : 0;
  }
  if (n >= 40 && (p[0] >> 4) == 6) {
    const std::size_t len = 40 + std::size_t{Be16(p + 4)};
    return len <= n ? len : 0;
  }
  return 0;
}

}  // namespace

// ---------------------------------------------------------------------------
// Construction and lifecycle

Device::Impl::Impl(std::unique_ptr<TunDevice> t, std::unique_ptr<Bind> b, Logger l, DeviceOptions o)
    : tun(std::move(t)),
      bind(std::move(b)),
      logger(std::move(l)),
      clock(o.clock ? o.clock : SystemClock()),
      options(o),
      pool(CryptoWorkers(o.crypto_workers)) {
  InitCrypto();
  int m = 0;
  if (tun->MTU(&m) && m > 0) mtu = m;
  tun_side = std::make_unique<TunSide>(std::clamp(tun->BatchSize(), 1, kMaxBatch));
  rx_side = std::make_unique<RxSide>(std::clamp(bind->BatchSize(), 1, kMaxBatch));
  int socks[2];
  if (tun->File() >= 0 && tun->CanTryRead() && bind->CanTryReceive() && bind->Descriptors(socks)) {
    joint_wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    joint = joint_wake >= 0;
  }
  tun_reader = std::thread([this] { joint ? JointLoop(false) : TunReadLoop(); });
  tun_events = std::thread([this] { TunEventLoop(); });
  if (options.timer_thread) timer = std::thread([this] { TimerLoop(); });
}

Device::Impl::~Impl() {
  Wipe(priv);
  if (joint_wake >= 0) close(joint_wake);
}

Device::Device(std::unique_ptr<TunDevice> tun, std::unique_ptr<Bind> bind, Logger logger,
               DeviceOptions options)
    : impl_(std::make_unique<Impl>(std::move(tun), std::move(bind), std::move(logger), options)) {}

Device::~Device() { impl_->Close(); }

Status Device::IpcSet(std::string_view text) { return impl_->Set(text); }
std::string Device::IpcGet() { return impl_->Get(); }
Status Device::Up() { return impl_->Up(); }
Status Device::Down() { return impl_->Down(); }
void Device::Close() { impl_->Close(); }
void Device::ProcessTimers() { impl_->ProcessTimers(); }
std::uint16_t Device::ListenPort() const { return impl_->actual_port.load(); }

Status Device::Impl::OpenBindLocked(std::uint16_t port) {
  std::uint16_t actual = 0;
  Status st = bind->Open(port, &actual);
  if (!st)
    return Status::Error("cannot open UDP port " + std::to_string(port) + ": " + st.message());
  if (fwmark != 0) {
    st = bind->SetMark(fwmark);
    if (!st) {
      bind->Close();
      return Status::Error("cannot set fwmark: " + st.message());
    }
  }
  actual_port = actual;
  rx_stop = false;
  rx_running = true;
  receiver = std::thread([this] { joint ? JointLoop(true) : ReceiveLoop(); });
  WakeJoint();  // the waiting thread takes the new sockets into its wait
  return Status();
}

void Device::Impl::StopReceiver() {
  if (!receiver.joinable()) return;
  rx_stop = true;
  rx_running = false;
  WakeJoint();
  WakeParked();
  // A thread in poll() keeps the sockets alive, and bound to their port,
  // until it returns; the wake-up above makes it return.
  { std::unique_lock wait(bind_wait_mu); }
  bind->Close();
  receiver.join();
  actual_port = 0;
}

Status Device::Impl::Up() {
  std::lock_guard state(state_mu);
  if (closed) return Status::Error("device is closed");
  if (up) return Status();
  std::uint16_t port;
  {
    std::shared_lock cfg(cfg_mu);
    port = listen_port;
  }
  up = true;
  Status st = OpenBindLocked(port);
  if (!st) {
    up = false;
    return st;
  }
  std::shared_lock cfg(cfg_mu);
  for (auto& [key, peer] : peers) {
    if (peer->keepalive_interval != 0) SendKeepalive(peer.get());
  }
  return Status();
}

Status Device::Impl::Down() {
  std::lock_guard state(state_mu);
  if (!up) return Status();
  up = false;
  StopReceiver();
  std::shared_lock cfg(cfg_mu);
  for (auto& [key, peer] : peers) {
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
  if (closed.exchange(true)) return;
  WakeJoint();
  WakeParked();
  {
    std::lock_guard state(state_mu);
    up = false;
    StopReceiver();
  }
  tun->Close();
  if (tun_reader.joinable()) tun_reader.join();
  if (tun_events.joinable()) tun_events.join();
  {
    std::lock_guard lock(timer_mu);
    timer_stop = true;
  }
  timer_cv.notify_all();
  if (timer.joinable()) timer.join();
  std::unique_lock cfg(cfg_mu);
  for (auto& [key, peer] : peers) {
    std::lock_guard lock(peer->mu);
    ZeroKeys(peer.get());
  }
  routes.Clear();
  peers.clear();
  std::lock_guard lock(index_mu);
  indices.clear();
}

// ---------------------------------------------------------------------------
// Indices and keypairs

std::uint32_t Device::Impl::NewIndex(Peer* peer, std::shared_ptr<Keypair> kp) {
  std::lock_guard lock(index_mu);
  for (;;) {
    const std::uint32_t index = RandomU32();
    if (index == 0 || indices.count(index)) continue;
    indices[index] = IndexEntry{peer, std::move(kp)};
    return index;
  }
}

void Device::Impl::DropIndex(std::uint32_t index) {
  if (index == 0) return;
  std::lock_guard lock(index_mu);
  indices.erase(index);
}

void Device::Impl::ZeroKeys(Peer* peer) {
  for (auto* slot : {&peer->prev, &peer->cur, &peer->next}) {
    if (*slot) DropIndex((*slot)->local_index);
    slot->reset();
  }
  DropIndex(peer->hs.local_index);
  peer->hs.Clear();
}

bool Device::Impl::KeypairUsable(const Keypair& kp, std::int64_t now) const {
  return now - kp.created < kRejectAfterTime && kp.send_counter.load() < kRejectAfterMessages;
}

void Device::Impl::InstallKeypair(Peer* peer, std::shared_ptr<Keypair> kp) {
  if (peer->prev) DropIndex(peer->prev->local_index);
  if (peer->next) {
    // Both sides initiated at once: the keys we answered with stay usable for
    // receiving, since the peer sends on them.
    if (peer->cur) DropIndex(peer->cur->local_index);
    peer->prev = std::move(peer->next);
    peer->next.reset();
  } else {
    peer->prev = std::move(peer->cur);
  }
  peer->cur = std::move(kp);
}

void Device::Impl::UpdateEndpoint(Peer* peer, const Endpoint& from) {
  if (peer->has_endpoint && !(peer->endpoint == from) && options.roam_to &&
      !options.roam_to(from)) {
    return;
  }
  if (!peer->has_endpoint || !(peer->endpoint == from)) {
    peer->endpoint = from;
    peer->has_endpoint = true;
  }
}

// ---------------------------------------------------------------------------
// Timers

std::int64_t Device::Impl::Jitter() {
  return static_cast<std::int64_t>(WireRandomUniform(kRekeyJitter));
}

void Device::Impl::Arm(std::int64_t* slot, std::int64_t deadline) {
  *slot = deadline;
  if (deadline < timer_next.load()) {
    timer_next = deadline;
    timer_cv.notify_one();
  }
}

void Device::Impl::OnDataSent(Peer* peer, std::int64_t now) {
  if (peer->t_new_handshake == 0) {
    Arm(&peer->t_new_handshake, now + kKeepaliveTimeout + kRekeyTimeout + Jitter());
  }
}

void Device::Impl::OnAuthenticatedSent(Peer* peer, std::int64_t now) {
  peer->t_send_keepalive = 0;
  peer->need_another_keepalive = false;
  if (peer->keepalive_interval != 0) {
    Arm(&peer->t_persistent, now + peer->keepalive_interval * kSecond);
  }
}

void Device::Impl::OnAuthenticatedReceived(Peer* peer, std::int64_t now) {
  peer->t_new_handshake = 0;
  if (peer->keepalive_interval != 0) {
    Arm(&peer->t_persistent, now + peer->keepalive_interval * kSecond);
  }
}

void Device::Impl::OnDataReceived(Peer* peer, std::int64_t now) {
  if (peer->t_send_keepalive == 0) {
    Arm(&peer->t_send_keepalive, now + kKeepaliveTimeout);
  } else {
    peer->need_another_keepalive = true;
  }
}

void Device::Impl::OnHandshakeComplete(Peer* peer, std::int64_t) {
  peer->t_retransmit = 0;
  peer->handshake_attempts = 0;
  peer->sent_lastminute_handshake = false;
  peer->last_handshake_wall = clock->WallNow();
}

void Device::Impl::OnSessionDerived(Peer* peer, std::int64_t now) {
  Arm(&peer->t_zero_keys, now + 3 * kRejectAfterTime);
}

void Device::Impl::ProcessTimers() {
  const std::int64_t now = clock->Now();
  std::int64_t next = now + kSecond;
  std::shared_lock cfg(cfg_mu);
  for (auto& [key, p] : peers) {
    Peer* peer = p.get();
    std::vector<Outgoing> out;
    Endpoint to;
    bool keepalive = false;
    bool has_to = false;
    {
      std::lock_guard lock(peer->mu);
      auto due = [&](std::int64_t& t) {
        if (t != 0 && now >= t) {
          t = 0;
          return true;
        }
        return false;
      };
      if (due(peer->t_retransmit)) {
        if (peer->handshake_attempts >= kMaxHandshakeAttempts) {
          LogVerbose("peer " + std::to_string(peer->id) + ": handshake did not complete after " +
                     std::to_string(peer->handshake_attempts + 1) + " attempts, giving up");
          peer->staged.clear();
          peer->t_send_keepalive = 0;
          if (peer->t_zero_keys == 0) Arm(&peer->t_zero_keys, now + 3 * kRejectAfterTime);
        } else {
          ++peer->handshake_attempts;
          LogVerbose("peer " + std::to_string(peer->id) + ": handshake did not complete after " +
                     std::to_string(kRekeyTimeout / kSecond) + " seconds, retrying (try " +
                     std::to_string(peer->handshake_attempts + 1) + ")");
          BuildInitiation(peer, true, &out);
        }
      }
      if (due(peer->t_send_keepalive)) {
        keepalive = true;
        if (peer->need_another_keepalive) {
          peer->need_another_keepalive = false;
          Arm(&peer->t_send_keepalive, now + kKeepaliveTimeout);
        }
      }
      if (due(peer->t_new_handshake)) {
        LogVerbose("peer " + std::to_string(peer->id) +
                   ": no reply to sent data, starting a new handshake");
        BuildInitiation(peer, false, &out);
      }
      if (due(peer->t_zero_keys)) {
        LogVerbose("peer " + std::to_string(peer->id) +
                   ": no new keys for a long time, wiping the old ones");
        ZeroKeys(peer);
      }
      if (due(peer->t_persistent) && peer->keepalive_interval != 0) keepalive = true;
      for (std::int64_t t : {peer->t_retransmit, peer->t_send_keepalive, peer->t_new_handshake,
                             peer->t_zero_keys, peer->t_persistent}) {
        if (t != 0 && t < next) next = t;
      }
      has_to = peer->has_endpoint;
      to = peer->endpoint;
    }
    if (!out.empty() && has_to) SendDatagrams(peer, to, out);
    if (keepalive) SendKeepalive(peer);
  }
  timer_next = next;
}

void Device::Impl::TimerLoop() {
  NameThread("wg-timers");
  std::unique_lock lock(timer_mu);
  while (!timer_stop) {
    lock.unlock();
    ProcessTimers();
    lock.lock();
    if (timer_stop) break;
    const std::int64_t now = clock->Now();
    std::int64_t wait = timer_next.load() - now;
    wait = std::clamp<std::int64_t>(wait, kMilli, 100 * kMilli);
    timer_cv.wait_for(lock, std::chrono::nanoseconds(wait));
  }
}

// ---------------------------------------------------------------------------
// Sending

void Device::Impl::SendDatagrams(Peer* peer, const Endpoint& to, std::vector<Outgoing>& out) {
  std::vector<std::span<const std::uint8_t>> spans;
  std::uint64_t bytes = 0;
  for (auto& o : out) {
    spans.emplace_back(o.data);
    bytes += o.data.size();
  }
  if (!up) return;
  // Counted before the send so that the peer can never have received more
  // than we report sent; taken back when the send fails.
  peer->tx_bytes += bytes;
  Status st = bind->Send(spans, to);
  if (!st) {
    peer->tx_bytes -= bytes;
    LogVerbose("peer " + std::to_string(peer->id) + ": send failed: " + st.message());
  }
}

bool Device::Impl::BuildInitiation(Peer* peer, bool retry, std::vector<Outgoing>* out) {
  const std::int64_t now = clock->Now();
  // Without an endpoint the peer has to reach us first; its handshake sends
  // whatever is staged once it completes.
  if (!has_key || !peer->ss_ok || !peer->has_endpoint) return false;
  if (!retry) peer->handshake_attempts = 0;
  if (peer->last_initiation_sent >= 0 && now - peer->last_initiation_sent < kRekeyTimeout) {
    return false;
  }
  peer->last_initiation_sent = now;
  DropIndex(peer->hs.local_index);
  peer->hs.Clear();
  GeneratePrivate(&peer->hs.e_priv);

  std::uint8_t msg[kInitiationSize] = {};
  StoreLE32(msg, obf.header(kMsgInitiation).Pick());
  const std::uint32_t local = NewIndex(peer, nullptr);
  StoreLE32(msg + kInitSender, local);
  std::uint8_t ts[kTimestampLen];
  Tai64n(clock->WallNow(), ts);
  noise::Begin(&peer->hs.noise, Identifier(), peer->pub);
  if (!noise::WriteMsg1(&peer->hs.noise, peer->hs.e_priv, pub, peer->pub, peer->ss,
                        Bytes(ts, sizeof(ts)), msg + kInitNoise)) {
    DropIndex(local);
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
      std::max(kHeadroom, obf.prefix(kMsgTransport) + kTransportHeaderSize);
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
      std::max(kHeadroom, obf.prefix(kMsgTransport) + kTransportHeaderSize);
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

void Device::Impl::SendBatch(Peer* peer, std::vector<std::uint8_t*>& pkts,
                             std::vector<std::size_t>& lens, std::size_t headroom,
                             std::size_t cap) {
  const std::int64_t now = clock->Now();
  const std::size_t n = pkts.size();
  const bool keepalive = n == 1 && lens[0] == 0;
  std::shared_ptr<Keypair> kp;
  Endpoint to;
  std::uint64_t base = 0;
  bool rekey = false;
  {
    std::vector<Outgoing> init;
    bool has_to = false;
    {
      std::lock_guard lock(peer->mu);
      kp = peer->cur;
      if (kp && KeypairUsable(*kp, now) && peer->has_endpoint) {
        base = kp->send_counter.fetch_add(n);
        if (base + n >= kRejectAfterMessages) kp.reset();
      } else {
        kp.reset();
      }
      if (!kp) {
        if (!keepalive) {
          for (std::size_t i = 0; i < n; ++i) {
            if (peer->staged.size() >= kMaxStaged) peer->staged.pop_front();
            peer->staged.emplace_back(pkts[i], pkts[i] + lens[i]);
          }
        }
        BuildInitiation(peer, false, &init);
        has_to = peer->has_endpoint;
        to = peer->endpoint;
      } else {
        to = peer->endpoint;
        rekey = (kp->initiator && now - kp->created >= kRekeyAfterTime) ||
                base + n >= kRekeyAfterMessages;
        if (!keepalive) OnDataSent(peer, now);
        OnAuthenticatedSent(peer, now);
      }
    }
    if (!kp) {
      if (!init.empty() && has_to) SendDatagrams(peer, to, init);
      return;
    }
  }

  const std::size_t s4 = obf.prefix(kMsgTransport);
  const HeaderRange h4 = obf.header(kMsgTransport);
  const std::size_t m = static_cast<std::size_t>(std::max(mtu.load(), 0));
  // Reused between batches; bound to locals so that the crypto helpers see
  // this thread's vectors, not their own.
  thread_local std::vector<std::span<const std::uint8_t>> tl_spans;
  thread_local std::vector<char> tl_ok;
  auto& spans = tl_spans;
  auto& ok = tl_ok;
  spans.assign(n, {});
  ok.assign(n, 1);
  std::size_t total = 0;
  for (std::size_t i = 0; i < n; ++i) total += lens[i];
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
    StoreLE32(hdr + kDataReceiver, kp->remote_index);
    StoreLE64(hdr + kDataCounter, base + i);
    AeadSeal(kp->send, base + i, Bytes(p, padded), {}, p);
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
  std::uint64_t bytes = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (!ok[i]) continue;
    bytes += spans[i].size();
    spans[kept++] = spans[i];
  }
  spans.resize(kept);
  if (!spans.empty() && up) {
    peer->tx_bytes += bytes;
    Status st = bind->Send(spans, to);
    if (!st) {
      peer->tx_bytes -= bytes;
      LogVerbose("peer " + std::to_string(peer->id) + ": send failed: " + st.message());
    }
  }
  if (rekey) Initiate(peer, false);
}

struct Device::Impl::TunSide {
  struct Group {
    Peer* peer;
    std::vector<std::uint8_t*> pkts;
    std::vector<std::size_t> lens;
  };
  explicit TunSide(int batch)
      : buffers(batch, kTxBufSize), sizes(static_cast<std::size_t>(batch)) {}
  std::mutex mu;
  Buffers buffers;
  std::vector<std::size_t> sizes;
  // Keep their vectors' capacity from batch to batch.
  std::vector<Group> groups;
};

int Device::Impl::TunBatch(bool wait, Status* st, std::size_t limit) {
  TunSide& side = *tun_side;
  auto& groups = side.groups;
  std::span<std::span<std::uint8_t>> bufs(side.buffers.spans);
  if (limit < bufs.size()) bufs = bufs.first(limit);
  int n = 0;
  *st = wait ? tun->Read(bufs, side.sizes, kHeadroom, &n)
             : tun->TryRead(bufs, side.sizes, kHeadroom, &n);
  if (!*st) return -1;
  if (!up || n <= 0) return n;
  std::shared_lock cfg(cfg_mu);
  std::size_t used = 0;
  Peer* last_peer = nullptr;
  const std::uint8_t* last_dst = nullptr;
  int last_family = 0;
  for (int i = 0; i < n; ++i) {
    std::uint8_t* p = bufs[static_cast<std::size_t>(i)].data() + kHeadroom;
    const std::size_t len = side.sizes[static_cast<std::size_t>(i)];
    const std::uint8_t* dst = nullptr;
    int family = 0;
    if (len >= 20 && (p[0] >> 4) == 4) {
      dst = p + 16;
      family = AllowedIps<Peer>::kV4;
    } else if (len >= 40 && (p[0] >> 4) == 6) {
      dst = p + 24;
      family = AllowedIps<Peer>::kV6;
    } else {
      continue;
    }
    Peer* peer;
    if (last_dst && family == last_family &&
        std::memcmp(dst, last_dst, family == AllowedIps<Peer>::kV4 ? 4 : 16) == 0) {
      peer = last_peer;
    } else {
      peer = routes.Lookup(family, dst);
      last_peer = peer;
      last_dst = dst;
      last_family = family;
    }
    if (!peer) continue;
    auto it = std::find_if(groups.begin(), groups.begin() + static_cast<std::ptrdiff_t>(used),
                           [&](const TunSide::Group& g) { return g.peer == peer; });
    if (it == groups.begin() + static_cast<std::ptrdiff_t>(used)) {
      if (used == groups.size()) groups.push_back(TunSide::Group{nullptr, {}, {}});
      it = groups.begin() + static_cast<std::ptrdiff_t>(used++);
      it->peer = peer;
      it->pkts.clear();
      it->lens.clear();
    }
    it->pkts.push_back(p);
    it->lens.push_back(len);
  }
  for (std::size_t g = 0; g < used; ++g) {
    SendBatch(groups[g].peer, groups[g].pkts, groups[g].lens, kHeadroom, kTxBufSize);
    // Peers may go away between batches; forget them.
    groups[g].peer = nullptr;
  }
  return n;
}

void Device::Impl::TunReadLoop() {
  NameThread("wg-tun-read");
  // Without non-blocking reads this thread is the device's only reader and
  // holds its side while it waits.
  const bool can_try = tun->CanTryRead();
  bool failing = false;
  while (!closed) {
    // A false wait on a device we did not close falls through to the read,
    // which says what is wrong.
    if (can_try && !tun->WaitReadable() && closed) return;
    Status st;
    int n;
    {
      std::lock_guard hold(tun_side->mu);
      n = TunBatch(!can_try, &st);
    }
    if (!st) {
      if (closed) return;
      if (!failing) LogError("cannot read from the TUN device: " + st.message());
      failing = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    failing = false;
    if (n > 0) PollAfterActivity(kTunSide | kRxSide, nullptr);
  }
}

void Device::Impl::TunEventLoop() {
  NameThread("wg-tun-events");
  TunEvent ev;
  while (tun->WaitEvent(&ev)) {
    if (ev == TunEvent::kMtuUpdate) {
      int m = 0;
      if (tun->MTU(&m) && m > 0) mtu = m;
    }
  }
}

// ---------------------------------------------------------------------------
// Receiving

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

Peer* Device::Impl::FindPeer(const Key& key) {
  auto it = peers.find(key);
  return it == peers.end() ? nullptr : it->second.get();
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

struct Device::Impl::RxSide {
  struct Item {
    std::size_t buf;
    std::uint8_t* msg;
    std::size_t len;
    std::uint64_t counter;
    std::shared_ptr<Keypair> kp;
    Peer* peer;
    bool ok;
  };
  struct PeerRx {
    Peer* peer;
    std::size_t last_buf;
    std::uint64_t bytes;
    bool data;
  };
  explicit RxSide(int batch)
      : buffers(batch, kRxBufSize),
        sizes(static_cast<std::size_t>(batch)),
        from(static_cast<std::size_t>(batch)) {}
  std::mutex mu;
  Buffers buffers;
  std::vector<std::size_t> sizes;
  std::vector<Endpoint> from;
  std::vector<Item> items;
  std::vector<std::span<std::uint8_t>> writes;
  std::vector<PeerRx> touched;
};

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

void Device::Impl::ReceiveLoop() {
  NameThread("wg-udp-recv");
  const bool can_try = bind->CanTryReceive();
  bool failing = false;
  while (!rx_stop) {
    if (can_try && !bind->WaitReadable() && rx_stop) return;
    Status st;
    int n;
    {
      std::lock_guard hold(rx_side->mu);
      n = RxBatch(!can_try, &st);
    }
    if (!st) {
      if (rx_stop) return;
      if (!failing) LogError("cannot receive from the UDP socket: " + st.message());
      failing = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    failing = false;
    if (n > 0) PollAfterActivity(kTunSide | kRxSide, &rx_stop);
  }
}

int Device::Impl::TryBothSides(unsigned sides, std::size_t* tun_limit) {
  int got = 0;
  Status st;
  if ((sides & kTunSide) && tun->CanTryRead() && tun_side->mu.try_lock()) {
    const int n = TunBatch(false, &st, *tun_limit);
    tun_side->mu.unlock();
    if (n > 0) got += n;
    *tun_limit = n > 0 ? SIZE_MAX : 1;
    // Without a loop of its own, the side's failures are reported here.
    if (joint && !closed) {
      if (!st && !tun_failing.exchange(true))
        LogError("cannot read from the TUN device: " + st.message());
      if (st) tun_failing = false;
    }
  }
  if ((sides & kRxSide) && bind->CanTryReceive() && rx_running && rx_side->mu.try_lock()) {
    const int n = RxBatch(false, &st);
    rx_side->mu.unlock();
    if (n > 0) got += n;
    if (joint && rx_running) {
      if (!st && !rx_failing.exchange(true))
        LogError("cannot receive from the UDP socket: " + st.message());
      if (st) rx_failing = false;
    }
  }
  return got;
}

void Device::Impl::PollAfterActivity(unsigned first, const std::atomic<bool>* stop) {
  const auto window = std::max(options.poll_after_activity, std::chrono::microseconds::zero());
  // The shared loop comes here straight from its wait and must take what
  // woke it; the separate loops only come after a batch of their own.
  if (!joint && window == std::chrono::microseconds::zero()) return;
  auto deadline = std::chrono::steady_clock::now() + window;
  // Each side that is tried for nothing costs a system call.
  unsigned sides = first;
  // After a quiet spell the first packet goes out alone, before the read
  // that would look for more: a game's packet does not wait for that
  // system call. Once packets keep coming, reads take whole batches.
  std::size_t tun_limit = 1;
  // The scheduler tends to place a thread that we wake (the application
  // our write just woke, the other end's engine on this machine) on this
  // core, where it waits until we yield. So once a round finds nothing
  // after one that moved packets (what was there to do at once is done),
  // and then every few empty rounds, the thread yields. Yielding after
  // every round cost bulk transfers a tenth; yielding right after a batch
  // handed the core away between a write and the reply it makes.
  int idle_rounds = 0;
  // Traffic that keeps coming must not keep a stopping receiver here.
  while (!closed && !(stop && stop->load())) {
    const int got = TryBothSides(sides, &tun_limit);
    sides = kTunSide | kRxSide;
    const auto now = std::chrono::steady_clock::now();
    if (got > 0) {
      deadline = now + window;
      idle_rounds = 0;
      // Bulk traffic: both threads work, one per side.
      if (static_cast<std::size_t>(got) >= kParallelMinPackets && parked.load() > 0) WakeParked();
    } else if (now >= deadline) {
      return;
    } else if (idle_rounds++ % kIdleRoundsPerYield == 0) {
      sched_yield();
    }
  }
}

void Device::Impl::JointLoop(bool receiver) {
  NameThread(receiver ? "wg-udp-recv" : "wg-tun-read");
  auto stopping = [&] { return closed.load() || (receiver && rx_stop.load()); };
  unsigned ready = kTunSide | kRxSide;
  while (!stopping()) {
    PollAfterActivity(ready, receiver ? &rx_stop : nullptr);
    if (stopping()) break;
    // A descriptor that fails at once would keep this loop hot.
    if (tun_failing || rx_failing) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::unique_lock lock(park_mu);
    if (fd_waiter) {
      const std::uint64_t gen = park_gen;
      ++parked;
      park_cv.wait(lock, [&] { return park_gen != gen || stopping(); });
      --parked;
      continue;
    }
    fd_waiter = true;
    lock.unlock();
    ready = WaitJoint();
    lock.lock();
    fd_waiter = false;
  }
  // The other thread may be parked behind this one; it waits for the
  // descriptors now.
  WakeParked();
}

unsigned Device::Impl::WaitJoint() {
  pollfd fds[4];
  nfds_t n = 0;
  fds[n++] = {tun->File(), POLLIN, 0};
  // Stopping the receiver clears rx_running, wakes us and then waits for
  // this lock before it closes the sockets.
  std::shared_lock wait(bind_wait_mu, std::defer_lock);
  if (rx_running) {
    wait.lock();
    if (rx_running) {
      int socks[2];
      bind->Descriptors(socks);
      for (int fd : socks) {
        if (fd >= 0) fds[n++] = {fd, POLLIN, 0};
      }
    }
  }
  fds[n++] = {joint_wake, POLLIN, 0};
  if (poll(fds, n, -1) <= 0) return 0;  // interrupted: the caller looks again
  unsigned ready = fds[0].revents ? kTunSide : 0;
  for (nfds_t i = 1; i + 1 < n; ++i) {
    if (fds[i].revents) ready |= kRxSide;
  }
  if (fds[n - 1].revents) {
    std::uint64_t count;
    (void)!read(joint_wake, &count, sizeof(count));
  }
  return ready;
}

void Device::Impl::WakeJoint() {
  if (joint_wake < 0) return;
  const std::uint64_t one = 1;
  (void)!write(joint_wake, &one, sizeof(one));
}

void Device::Impl::WakeParked() {
  {
    std::lock_guard lock(park_mu);
    ++park_gen;
  }
  park_cv.notify_all();
}

}  // namespace talvo::engine
