#pragma once

// A peer of the device and what it owns: its keys and precomputed secret,
// the handshake in flight, up to three keypairs (previous, current, next),
// its endpoint, its timer deadlines and the packets staged while keys are
// made. A peer's mu guards its handshake, keypairs, endpoint, timers and
// staged packets; its id and public key are fixed when it is made, its
// precomputed secret changes only under the configuration's exclusive lock
// (device_config.h), and its byte counters are atomic. The lock comes after
// the configuration's and before the index table's.

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "tunnel/engine/bind.h"
#include "tunnel/engine/cookie.h"
#include "tunnel/engine/crypto.h"
#include "tunnel/engine/messages.h"
#include "tunnel/engine/noise.h"
#include "tunnel/engine/replay.h"

namespace talvo::engine {

struct Keypair {
  Key send{};
  Key recv{};
  std::atomic<std::uint64_t> send_counter{0};
  std::mutex replay_mu;
  ReplayWindow replay;
  std::int64_t created = 0;
  bool initiator = false;
  std::uint32_t local_index = 0;
  std::uint32_t remote_index = 0;
  ~Keypair() {
    Wipe(send);
    Wipe(recv);
  }
};

struct Handshake {
  enum State { kNone, kInitiationSent } state = kNone;
  noise::State noise;
  Key e_priv{};
  std::uint32_t local_index = 0;
  void Clear() {
    state = kNone;
    noise.Clear();
    Wipe(e_priv);
    local_index = 0;
  }
};

struct Peer {
  int id = 0;  // for log lines; keys are never logged
  Key pub{};
  Key psk{};
  Key ss{};  // DH(own static, peer static), precomputed
  bool ss_ok = false;
  CookieGenerator cookies;

  std::mutex mu;
  Handshake hs;
  std::uint8_t last_timestamp[kTimestampLen] = {};
  std::int64_t last_initiation_consumed = -1;
  std::int64_t last_initiation_sent = -1;
  std::shared_ptr<Keypair> prev, cur, next;
  Endpoint endpoint;
  bool has_endpoint = false;
  std::uint16_t keepalive_interval = 0;
  std::int64_t last_handshake_wall = 0;

  // Timer deadlines on the monotonic clock; 0 is off.
  std::int64_t t_retransmit = 0;
  std::int64_t t_send_keepalive = 0;
  std::int64_t t_new_handshake = 0;
  std::int64_t t_zero_keys = 0;
  std::int64_t t_persistent = 0;
  bool need_another_keepalive = false;
  bool sent_lastminute_handshake = false;
  int handshake_attempts = 0;

  std::deque<std::vector<std::uint8_t>> staged;

  std::atomic<std::uint64_t> rx_bytes{0};
  std::atomic<std::uint64_t> tx_bytes{0};

  ~Peer() {
    Wipe(psk);
    Wipe(ss);
  }
};

}  // namespace talvo::engine
