/*
 * Runs the key schedule of the handshake for both sides: the chaining key and the transcript hash
 * in State take in public keys, DH results, the psk and ciphertexts in a fixed order. Begin comes
 * first, then WriteMsg1 on one side and ReadMsg1 on the other, then WriteMsg2 and ReadMsg2, then
 * Split. Both sides must mix the same values in the same order, or the next decryption fails. A
 * failed call can leave State partly advanced, so another try has to start from a State in its
 * earlier condition.
 */
#include "tunnel/engine/noise.h"

#include <cstring>
#include <string_view>

namespace talvo::engine::noise {

namespace {

// Hashed byte for byte into the first chaining key, so a single changed character makes the two
// sides incompatible. At 37 characters it is longer than a hash, which is why Noise has it hashed
// and not padded.
constexpr std::string_view kConstruction = "Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s";

Bytes AsBytes(std::string_view s) {
  return Bytes(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
}

void MixHash(State* st, Bytes data) {
  // A local takes the result because st->h is also an input.
  Hash h;
  Hash2s(&h, st->h, data);
  st->h = h;
  Wipe(h);
}

void MixKey(State* st, Bytes input) {
  Hash ck;
  Kdf(st->ck, input, &ck);
  st->ck = ck;
  Wipe(ck);
}

// ck, k = KDF2(ck, input)
void MixKeyOut(State* st, Bytes input, Key* k) {
  Hash ck, kk;
  Kdf(st->ck, input, &ck, &kk);
  st->ck = ck;
  std::memcpy(k->data(), kk.data(), kKeyLen);
  Wipe(ck);
  Wipe(kk);
}

// Leaves the state as it was when Dh fails, since nothing is mixed before that check.
bool MixDh(State* st, const Key& priv, const Key& pub, Key* k) {
  Key shared;
  if (!Dh(priv, pub, &shared)) return false;
  MixKeyOut(st, shared, k);
  Wipe(shared);
  return true;
}

// For DH results with no encryption straight after them: only the chaining key moves on.
bool MixDhNoKey(State* st, const Key& priv, const Key& pub) {
  Key shared;
  if (!Dh(priv, pub, &shared)) return false;
  MixKey(st, shared);
  Wipe(shared);
  return true;
}

// The nonce can be 0 because each caller derives a new k before every call. The hash so far is the
// associated data, which ties the ciphertext to all that came before it. `out` needs room for the
// plaintext and the tag.
void EncryptAndHash(State* st, const Key& k, Bytes plain, std::uint8_t* out) {
  AeadSeal(k, 0, plain, st->h, out);
  MixHash(st, Bytes(out, plain.size() + kTagLen));
}

bool DecryptAndHash(State* st, const Key& k, Bytes sealed, std::uint8_t* out) {
  if (!AeadOpen(k, 0, sealed, st->h, out)) return false;
  // The ciphertext is mixed in, not the plaintext, to match what EncryptAndHash hashed; a failed
  // open leaves h alone.
  MixHash(st, sealed);
  return true;
}

// MixKeyAndHash(psk): ck, t, k = KDF3(ck, psk); h = HASH(h || t).
void MixPsk(State* st, const Key& psk, Key* k) {
  Hash ck, t, kk;
  Kdf(st->ck, psk, &ck, &t, &kk);
  st->ck = ck;
  MixHash(st, t);
  std::memcpy(k->data(), kk.data(), kKeyLen);
  Wipe(ck);
  Wipe(t);
  Wipe(kk);
}

// An ephemeral key goes into both h and ck (the psk modifier's rule).
void MixEphemeral(State* st, const Key& e_pub) {
  MixHash(st, e_pub);
  MixKey(st, e_pub);
}

}  // namespace

void Begin(State* st, Bytes prologue, const Key& responder_static) {
  Hash2s(&st->ck, AsBytes(kConstruction));
  Hash h;
  Hash2s(&h, st->ck, prologue);
  Hash2s(&st->h, h, responder_static);
}

bool WriteMsg1(State* st, const Key& e_priv, const Key& s_pub, const Key& rs, const Key& ss,
               Bytes payload, std::uint8_t* out) {
  Key e_pub, k;
  if (!PublicKey(e_priv, &e_pub)) return false;
  std::memcpy(out, e_pub.data(), kKeyLen);
  MixEphemeral(st, e_pub);
  if (!MixDh(st, e_priv, rs, &k)) return false;
  EncryptAndHash(st, k, s_pub, out + kKeyLen);
  // Replaces the k that sealed the static key; without this the payload would reuse the same key
  // with the same zero nonce.
  MixKeyOut(st, ss, &k);
  EncryptAndHash(st, k, payload, out + kKeyLen + kKeyLen + kTagLen);
  Wipe(k);
  return true;
}

bool ReadMsg1(State* st, const Key& s_priv, Bytes msg, Key* e_pub, Key* initiator_static,
              std::uint8_t* payload_out) {
  // At least 32 + 48 + 16 = 96 bytes, which keeps the fixed slices below in range; exactly 96
  // means an empty payload.
  if (msg.size() < Msg1Len(0)) return false;
  std::memcpy(e_pub->data(), msg.data(), kKeyLen);
  MixEphemeral(st, *e_pub);
  Key k;
  bool ok =
      MixDh(st, s_priv, *e_pub, &k) &&
      DecryptAndHash(st, k, msg.subspan(kKeyLen, kKeyLen + kTagLen), initiator_static->data());
  if (ok) {
    Key ss;
    // This DH has to wait until here, because the initiator's static key is known only once it has
    // been decrypted.
    ok = Dh(s_priv, *initiator_static, &ss);
    if (ok) {
      MixKeyOut(st, ss, &k);
      ok = DecryptAndHash(st, k, msg.subspan(2 * kKeyLen + kTagLen), payload_out);
    }
    Wipe(ss);
  }
  Wipe(k);
  return ok;
}

bool WriteMsg2(State* st, const Key& e_priv, const Key& initiator_e_pub,
               const Key& initiator_static, const Key& psk, Bytes payload, std::uint8_t* out) {
  Key e_pub;
  if (!PublicKey(e_priv, &e_pub)) return false;
  std::memcpy(out, e_pub.data(), kKeyLen);
  MixEphemeral(st, e_pub);
  if (!MixDhNoKey(st, e_priv, initiator_e_pub)) return false;
  if (!MixDhNoKey(st, e_priv, initiator_static)) return false;
  Key k;
  MixPsk(st, psk, &k);
  EncryptAndHash(st, k, payload, out + kKeyLen);
  Wipe(k);
  return true;
}

bool ReadMsg2(State* st, const Key& e_priv, const Key& s_priv, const Key& psk, Bytes msg,
              std::uint8_t* payload_out) {
  if (msg.size() < Msg2Len(0)) return false;
  Key re;
  std::memcpy(re.data(), msg.data(), kKeyLen);
  MixEphemeral(st, re);
  // The two DH results of WriteMsg2 seen from the other side, in the same order: ephemeral with
  // ephemeral, then the initiator's static key with the responder's ephemeral.
  if (!MixDhNoKey(st, e_priv, re)) return false;
  if (!MixDhNoKey(st, s_priv, re)) return false;
  Key k;
  MixPsk(st, psk, &k);
  const bool ok = DecryptAndHash(st, k, msg.subspan(kKeyLen), payload_out);
  Wipe(k);
  return ok;
}

// Both keys come from the final chaining key with an empty input. The responder uses them the
// other way round: it receives with *first and sends with *second.
void Split(const State& st, Key* first, Key* second) {
  Hash a, b;
  Kdf(st.ck, Bytes(), &a, &b);
  std::memcpy(first->data(), a.data(), kKeyLen);
  std::memcpy(second->data(), b.data(), kKeyLen);
  Wipe(a);
  Wipe(b);
}

}  // namespace talvo::engine::noise
