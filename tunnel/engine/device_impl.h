#pragma once

// Inside the engine device. Device::Impl composes parts that own their
// state and say what they offer:
//   - the configuration (device_config.h): key, port, fwmark, obfuscation,
//     the peers (peer.h) and their routes, under the first lock;
//   - the index table (index_table.h): receiver indices to peers and keypairs;
//   - the lifecycle (lifecycle.h): up, closed, the receiver and its port, the
//     threads;
//   - the timer schedule (timer_schedule.h): when the timer thread looks next;
//   - the shared wait of the packet threads (joint_wait.h);
//   - the queue of handshake messages for the handshake thread and the load
//     limiter that judges by it (handshake_load.h), and the contention
//     tracking (contention.h).
// The device's code is split by concern: device.cpp (lifecycle and
// keypairs), timers.cpp, send.cpp (the TUN side of the packet path),
// receive.cpp (the bind side), packet_loops.cpp (the packet threads) and
// uapi.cpp (configuration text); packet_sides.h holds what they share.
//
// Locks, always taken in this order: the configuration's (shared by the
// packet threads for one batch), a peer's mu (handshake, keypairs,
// endpoint, timers, staged packets), the index table's. A keypair's
// replay_mu and the locks of the handshake queue, the handshake load
// limiter, the timer schedule and the shared wait are taken alone. The lifecycle's lock, held by
// Up, Down, Close and configuration changes, comes before all of them; a packet side's mu comes
// before the configuration's, and is never taken while holding the other side's.

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "tunnel/engine/bind.h"
#include "tunnel/engine/clock.h"
#include "tunnel/engine/contention.h"
#include "tunnel/engine/crypto.h"
#include "tunnel/engine/crypto_pool.h"
#include "tunnel/engine/device.h"
#include "tunnel/engine/device_config.h"
#include "tunnel/engine/flow_queue.h"
#include "tunnel/engine/handshake_load.h"
#include "tunnel/engine/index_table.h"
#include "tunnel/engine/joint_wait.h"
#include "tunnel/engine/lifecycle.h"
#include "tunnel/engine/peer.h"
#include "tunnel/engine/timer_schedule.h"
#include "tunnel/engine/tun.h"

namespace talvo::engine {

// One outgoing datagram built under a lock and sent after it is released.
struct Outgoing {
  std::vector<std::uint8_t> data;
};

// Why a packet was dropped; each reason has its counter.
enum class Drop : int {
  kUnknownMessage,      // a datagram that is no message of ours
  kBadMac,              // a handshake message whose MAC1 is wrong
  kCookieSent,          // a handshake under load answered with a cookie instead
  kRateLimited,         // a handshake under load over its source's rate
  kBadHandshake,        // a handshake that fails to decrypt or names no peer
  kStaleHandshake,      // an old timestamp, too soon after the last, or unexpected
  kUnknownIndex,        // transport data for no keypair of ours
  kExpiredKeys,         // transport data on keys past their age or message limit
  kReplayed,            // a counter seen before or too old
  kBadTag,              // transport data that fails to authenticate
  kNotIp,               // decrypted data that is no IP packet
  kSourceNotAllowed,    // a packet whose source the peer may not use
  kTunNotIp,            // a TUN packet that is no IP packet
  kNoRoute,             // a TUN packet for no peer
  kNoRoom,              // a TUN packet too big for its buffer once sealed
  kStagedOverflow,      // a packet pushed out of a full queue while keys are made
  kHandshakeQueueFull,  // a handshake message that found the handshake queue full
  kSendFailed,          // a datagram the bind could not send
  kTunWriteFailed,      // a packet the TUN device did not take
  kQueueDelay,          // taken from a flow whose queue (ours, or the socket) kept too long a delay
  kQueueOverflow,       // taken from a flow past its bound, or the largest when slots ran out
  kCount
};
const char* DropName(Drop d);

// Whether a round's light flows may be written before an earlier round:
// kNotYet while that round's own packets of those flows are about to be.
enum class WriteAhead { kNo, kYes, kNotYet };

struct Device::Impl {
  Impl(std::unique_ptr<TunDevice> tun, std::unique_ptr<Bind> bind, Logger logger,
       DeviceOptions options);
  ~Impl();

  // configuration (uapi.cpp)
  Status Set(std::string_view text);
  std::string Get();
  std::vector<PeerStats> PeerCounters();

  // lifecycle
  Status Up();
  Status Down();
  void Close();
  Status OpenBindLocked(std::uint16_t port);
  void StopReceiver();

  // threads
  void TunReadLoop();
  void TunEventLoop();
  void ReceiveLoop();
  // The two halves of the packet path, each with its buffers: reading the
  // TUN device and sending, receiving and writing the TUN device. A thread
  // holds a side's mu while it works it, so either packet thread can do the
  // other's work and a flow keeps its order.
  struct TunSide;
  struct RxSide;
  struct RxRound;
  // One batch of a side (its mu held): blocking only when `wait`. The
  // number of packets taken, or -1 with *st set when the device failed.
  // `limit`: at most this many packets from the TUN device.
  // The TUN side reads into the flow queue and seals one round from it; a
  // queue that holds packets makes it not block. The number of packets
  // read or sent, whichever is more.
  // `hold` holds the TUN side's lock; it is let go while packets are sealed.
  int TunBatch(std::unique_lock<std::mutex>& hold, bool wait, Status* st,
               std::size_t limit = SIZE_MAX);
  // Routes packets taken from the flow queue to their peers and sends them.
  void SendRouted(std::span<const FlowQueue::Item> items);
  // Gives the slots back to the TUN side's free list, counted as drops.
  void ReleaseSlots(std::vector<std::uint32_t>& slots, Drop reason);
  // `hold` holds the receive side's lock; it is let go once the batch is
  // taken, and not held on return.
  int RxBatch(std::unique_lock<std::mutex>& hold, bool wait, Status* st);
  // Keeps the calling thread awake for options.poll_after_activity after
  // the last packet, taking whatever either side has.
  // `first`: the sides to try in the first round (kTunSide, kRxSide);
  // returns early once `stop` (if given) is set.
  void PollAfterActivity(unsigned first, const std::atomic<bool>* stop);
  // One round over the given sides (kTunSide, kRxSide of joint_wait.h)
  // without blocking: the packets taken.
  // *tun_limit: the TUN read's limit, updated for the next round (one
  // packet after a round in which the TUN side had none).
  int TryBothSides(unsigned sides, std::size_t* tun_limit);
  // When the TUN device and the bind both have descriptors, the two packet
  // threads share one loop: at most one of them waits in the kernel, for
  // both sides at once, and the other parks until there is work for two.
  // A packet then wakes only the thread that will move it, and the replies
  // to what it sent find it still awake.
  void JointLoop(bool receiver);
  void TimerLoop();
  void ProcessTimers();
  // Takes the queued handshake messages one at a time (the handshake thread).
  void HandshakeLoop();

  // sending (the configuration held shared)
  void SendBatch(Peer* peer, std::vector<std::uint8_t*>& pkts, std::vector<std::size_t>& lens,
                 std::size_t headroom, std::size_t cap);
  void SendKeepalive(Peer* peer);
  void SendStaged(Peer* peer, bool keepalive_if_empty);
  // Sends one batch to a peer's endpoint, counting its bytes as sent unless
  // the send fails; nothing while the device is down.
  void SendCounted(Peer* peer, const Endpoint& to,
                   std::span<const std::span<const std::uint8_t>> spans);
  void SendDatagrams(Peer* peer, const Endpoint& to, std::vector<Outgoing>& out);
  // Builds an initiation (with junk and signature datagrams) under peer->mu.
  bool BuildInitiation(Peer* peer, bool retry, std::vector<Outgoing>* out);
  void Initiate(Peer* peer, bool retry);

  // The steps of SendBatch: what the peer's lock decides (keys, counters,
  // staging without keys), sealing, sending.
  struct SendPlan {
    std::shared_ptr<Keypair> kp;
    Endpoint to;
    std::uint64_t base = 0;
    bool rekey = false;
  };
  bool ReserveCounters(Peer* peer, std::vector<std::uint8_t*>& pkts, std::vector<std::size_t>& lens,
                       std::int64_t now, SendPlan* plan);
  void SealPackets(const SendPlan& plan, std::vector<std::uint8_t*>& pkts,
                   std::vector<std::size_t>& lens, std::size_t headroom, std::size_t cap);
  void SendSealed(Peer* peer, const SendPlan& plan);

  // receiving (the configuration held shared)
  // The steps of RxBatch, each over the batch in the receive side.
  void SortReceived(RxRound& side, int n);
  void FindKeypairs(RxRound& side);
  void CheckCounters(RxRound& side, std::int64_t now);
  void OpenItems(RxRound& side, std::size_t from, std::size_t to);
  std::size_t PeekFlows(RxRound& side);
  WriteAhead MayWriteAhead(RxRound& side, std::size_t light) const;
  void WriteLightAhead(RxRound& side, std::size_t light);
  void WriteToTun(std::span<std::span<std::uint8_t>> writes, std::size_t at);
  void WriteTurn(RxRound& side);
  void RouteOpened(RxRound& side, std::size_t from, std::size_t to);
  void UpdatePeersAfterReceive(RxRound& side, std::int64_t now, std::size_t from, std::size_t to);
  void JudgeDelay(RxRound& side);
  void WriteReceived(RxRound& side);
  // A queued message (its mac1 checked when it was queued), taken with
  // `waiting` messages in the queue.
  void HandleInitiation(std::uint8_t* msg, const Endpoint& from, std::int64_t now,
                        std::size_t waiting);
  void HandleResponse(std::uint8_t* msg, const Endpoint& from, std::int64_t now,
                      std::size_t waiting);
  void HandleCookieReply(std::uint8_t* msg);
  void SendCookieReply(std::uint8_t* msg, std::size_t len, std::uint32_t sender,
                       const Endpoint& from, std::int64_t now);

  // keys (peer->mu held)
  void ZeroKeys(Peer* peer);
  void InstallKeypair(Peer* peer, std::shared_ptr<Keypair> kp);
  bool KeypairUsable(const Keypair& kp, std::int64_t now) const;

  // timers (peer->mu held)
  void Arm(std::int64_t* slot, std::int64_t deadline);
  std::int64_t Jitter();
  void OnDataSent(Peer* peer, std::int64_t now);
  void OnAuthenticatedSent(Peer* peer, std::int64_t now);
  void OnAuthenticatedReceived(Peer* peer, std::int64_t now);
  void OnDataReceived(Peer* peer, std::int64_t now);
  void OnHandshakeComplete(Peer* peer, std::int64_t now);
  void OnSessionDerived(Peer* peer, std::int64_t now);

  void UpdateEndpoint(Peer* peer, const Endpoint& from);
  // The configuration's lock held alone: takes the private key, drops a
  // peer that has its public key, and redoes every peer's secret (their
  // keypairs go).
  void RekeyPrivateKeyLocked(const Key& priv);
  // The configuration's lock held alone: the peer goes with its keypairs,
  // routes and index entries.
  void RemovePeerLocked(const Key& pub);

  void Count(Drop d, std::uint64_t n = 1) {
    drops[static_cast<int>(d)].fetch_add(n, std::memory_order_relaxed);
  }
  std::atomic<std::uint64_t> drops[static_cast<int>(Drop::kCount)] = {};

  void LogVerbose(const std::string& m) {
    if (logger.verbose) logger.verbose(m);
  }
  void LogError(const std::string& m) {
    if (logger.error) logger.error(m);
  }

  std::unique_ptr<TunDevice> tun;
  std::unique_ptr<Bind> bind;
  Logger logger;
  Clock* clock;
  DeviceOptions options;
  CryptoPool pool;

  DeviceConfig config;
  IndexTable indices;
  Lifecycle life;
  // What the TUN device last said; packets are padded up to it.
  std::atomic<int> mtu{1420};
  std::unique_ptr<TunSide> tun_side;
  std::unique_ptr<RxSide> rx_side;
  JointWait joint;
  Contention contention;
  TimerSchedule timers;
  HandshakeQueue handshakes;
  HandshakeLoad load;  // for cookie replies
};

// Parses 64 hex digits.
bool ParseHexKey(std::string_view hex, Key* out);
std::string HexKey(const Key& k);

}  // namespace talvo::engine
