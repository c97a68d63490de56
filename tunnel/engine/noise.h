#pragma once

// The Noise IKpsk2 chain of the handshake (Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s),
// separated from the message framing so that it can be checked against a
// published Noise vector with another prologue and other payloads.

#include <cstddef>
#include <cstdint>

#include "tunnel/engine/crypto.h"

namespace talvo::engine::noise {

// Sizes of the Noise parts of the two handshake messages for a payload of n bytes.
constexpr std::size_t Msg1Len(std::size_t n) { return kKeyLen + (kKeyLen + kTagLen) + n + kTagLen; }
constexpr std::size_t Msg2Len(std::size_t n) { return kKeyLen + n + kTagLen; }

struct State {
  Hash ck{};
  Hash h{};
  ~State() { Wipe(*this); }
  void Clear() { Wipe(*this); }
};

// ck = HASH(protocol name); h = HASH(HASH(ck || prologue) || responder static).
void Begin(State* st, Bytes prologue, const Key& responder_static);

// Initiator, message 1: e, es, s, ss, then the payload. `out` gets Msg1Len(payload).
// ss is DH(s, rs), which the caller may have precomputed.
bool WriteMsg1(State* st, const Key& e_priv, const Key& s_pub, const Key& rs, const Key& ss,
               Bytes payload, std::uint8_t* out);

// Responder, message 1. On success *initiator_static and *e_pub hold the
// initiator's keys and `payload_out` gets msg.size() - Msg1Len(0) bytes.
bool ReadMsg1(State* st, const Key& s_priv, Bytes msg, Key* e_pub, Key* initiator_static,
              std::uint8_t* payload_out);

// Responder, message 2: e, ee, se, psk, then the payload.
bool WriteMsg2(State* st, const Key& e_priv, const Key& initiator_e_pub,
               const Key& initiator_static, const Key& psk, Bytes payload, std::uint8_t* out);

// Initiator, message 2.
bool ReadMsg2(State* st, const Key& e_priv, const Key& s_priv, const Key& psk, Bytes msg,
              std::uint8_t* payload_out);

// Split: the initiator sends with *first and receives with *second.
void Split(const State& st, Key* first, Key* second);

}  // namespace talvo::engine::noise
