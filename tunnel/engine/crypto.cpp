/*
 * Wraps libsodium and BLAKE2s in the shapes the protocol needs. Hash2s underlies Hmac, and Kdf
 * chains Hmac calls to derive up to three outputs. The sealing functions put the tag directly
 * behind the ciphertext, where the opening ones look for it. Random bytes come either straight
 * from libsodium or from a keystream held per thread, which needs no lock. Intermediate hashes and
 * keys are wiped before the functions return.
 */
#include "tunnel/engine/crypto.h"

#include <blake2.h>
#include <sodium.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace talvo::engine {

namespace {

constexpr std::size_t kBlockLen = 64;

struct SodiumInit {
  SodiumInit() {
    // sodium_init returns 1 when the library is already initialised, so a negative result alone
    // means failure.
    if (sodium_init() < 0) std::abort();
  }
};

}  // namespace

// The function-local static runs the constructor once, even when several threads arrive together.
void InitCrypto() { static SodiumInit init; }

void Wipe(void* p, std::size_t n) { sodium_memzero(p, n); }

bool Equal(Bytes a, Bytes b) {
  // sodium_memcmp takes one length for both sides, so the sizes must match first. Only the
  // contents are compared in constant time.
  return a.size() == b.size() && sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

bool IsZero(Bytes a) { return sodium_is_zero(a.data(), a.size()) == 1; }

void RandomBytes(MutBytes out) {
  if (out.empty()) return;
  InitCrypto();
  randombytes_buf(out.data(), out.size());
}

std::uint32_t RandomU32() {
  InitCrypto();
  return randombytes_random();
}

namespace {

// Hands out a ChaCha20 keystream 4096 bytes at a time. A request may span refills: with 10 bytes
// left, a request for 32 takes those 10 and then 22 from the next buffer.
class WireStream {
 public:
  WireStream() {
    RandomBytes(key_);
    Refill();
  }
  ~WireStream() {
    Wipe(key_);
    Wipe(buf_, sizeof(buf_));
  }
  void Take(std::uint8_t* out, std::size_t n) {
    while (n > 0) {
      if (used_ == sizeof(buf_)) Refill();
      const std::size_t k = std::min(n, sizeof(buf_) - used_);
      std::memcpy(out, buf_ + used_, k);
      used_ += k;
      out += k;
      n -= k;
    }
  }

 private:
  void Refill() {
    std::uint8_t nonce[crypto_stream_chacha20_ietf_NONCEBYTES] = {};
    // Each refill needs a nonce of its own, or the same 4096 bytes would come out again. The
    // counter's byte order does not matter, as nobody else has to reproduce the stream.
    std::memcpy(nonce, &counter_, sizeof(counter_));
    ++counter_;
    crypto_stream_chacha20_ietf(buf_, sizeof(buf_), nonce, key_.data());
    used_ = 0;
  }

  Key key_{};
  std::uint64_t counter_ = 0;
  std::uint8_t buf_[4096];
  std::size_t used_ = 0;
};

WireStream& Stream() {
  thread_local WireStream stream;
  return stream;
}

}  // namespace

void WireRandomBytes(MutBytes out) { Stream().Take(out.data(), out.size()); }

std::uint32_t WireRandomU32() {
  std::uint32_t v;
  Stream().Take(reinterpret_cast<std::uint8_t*>(&v), sizeof(v));
  return v;
}

std::uint32_t WireRandomUniform(std::uint32_t upper) {
  // Rejection sampling: draws below 2^32 mod upper would bias the result.
  const std::uint32_t floor = static_cast<std::uint32_t>(-upper) % upper;
  // For upper = 10 the floor is 6: draws 0 to 5 are repeated, and the 4294967290 values left
  // divide evenly by 10. The floor stays below 2^31, so a draw passes more often than not.
  for (;;) {
    const std::uint32_t v = WireRandomU32();
    if (v >= floor) return v % upper;
  }
}

void GeneratePrivate(Key* priv) {
  // The masks below clear the low three bits and the top bit and set bit 254, which is the X25519
  // clamping.
  RandomBytes(*priv);
  (*priv)[0] &= 248;
  (*priv)[31] &= 127;
  (*priv)[31] |= 64;
}

bool PublicKey(const Key& priv, Key* pub) {
  InitCrypto();
  return crypto_scalarmult_base(pub->data(), priv.data()) == 0;
}

bool Dh(const Key& priv, const Key& pub, Key* out) {
  InitCrypto();
  return crypto_scalarmult(out->data(), priv.data(), pub.data()) == 0;
}

void Hash2s(Hash* out, Bytes a, Bytes b, Bytes c) {
  blake2s_state s;
  blake2s_init(&s, kHashLen);
  // The parts run together without separators or lengths: "ab" with "c" hashes like "a" with "bc".
  // Callers need parts whose boundaries are fixed in some other way.
  blake2s_update(&s, a.data(), a.size());
  if (!b.empty()) blake2s_update(&s, b.data(), b.size());
  if (!c.empty()) blake2s_update(&s, c.data(), c.size());
  blake2s_final(&s, out->data(), kHashLen);
  // Hmac passes key material through here, so the state may hold some of it.
  Wipe(s);
}

void Mac16(Mac* out, Bytes key, Bytes data) {
  blake2s_state s;
  // BLAKE2s accepts keys of 1 to 32 bytes. The output length enters the hash's parameters, so this
  // is not a 32-byte mac cut short.
  blake2s_init_key(&s, kMacLen, key.data(), key.size());
  blake2s_update(&s, data.data(), data.size());
  blake2s_final(&s, out->data(), kMacLen);
  Wipe(s);
}

void Hmac(Hash* out, Bytes key, Bytes a, Bytes b) {
  std::uint8_t k[kBlockLen] = {};
  // A key longer than a block is replaced by its 32-byte hash; a shorter one keeps the zero
  // padding already in k.
  if (key.size() > kBlockLen) {
    Hash kh;
    Hash2s(&kh, key);
    std::memcpy(k, kh.data(), kh.size());
    Wipe(kh);
  } else {
    std::memcpy(k, key.data(), key.size());
  }
  std::uint8_t pad[kBlockLen];
  for (std::size_t i = 0; i < kBlockLen; ++i) pad[i] = k[i] ^ 0x36;
  Hash inner;
  Hash2s(&inner, Bytes(pad, kBlockLen), a, b);
  // Built from k again, not from the inner pad, which is why k is kept until here.
  for (std::size_t i = 0; i < kBlockLen; ++i) pad[i] = k[i] ^ 0x5c;
  Hash2s(out, Bytes(pad, kBlockLen), inner);
  Wipe(k, sizeof(k));
  Wipe(pad, sizeof(pad));
  Wipe(inner);
}

void Kdf(Bytes chaining_key, Bytes input, Hash* out1, Hash* out2, Hash* out3) {
  Hash t0;
  // Both inputs are read in this step alone, before an output is written, so an output may
  // overwrite the chaining key it was derived from.
  Hmac(&t0, chaining_key, input);
  const std::uint8_t one = 1;
  Hash t1;
  Hmac(&t1, t0, Bytes(&one, 1));
  if (out2 != nullptr) {
    std::uint8_t buf[kHashLen + 1];
    // Each further output is the Hmac under t0 of the one before it followed by its number: t2
    // covers t1 and 2, the third covers t2 and 3. out3 is filled only when out2 is given too.
    std::memcpy(buf, t1.data(), kHashLen);
    buf[kHashLen] = 2;
    Hash t2;
    Hmac(&t2, t0, Bytes(buf, sizeof(buf)));
    if (out3 != nullptr) {
      std::memcpy(buf, t2.data(), kHashLen);
      buf[kHashLen] = 3;
      Hmac(out3, t0, Bytes(buf, sizeof(buf)));
    }
    *out2 = t2;
    Wipe(t2);
    Wipe(buf, sizeof(buf));
  }
  *out1 = t1;
  Wipe(t1);
  Wipe(t0);
}

namespace {

void Nonce(std::uint64_t counter, std::uint8_t nonce[12]) {
  std::memset(nonce, 0, 4);
  // Shifting makes the order little-endian on every machine: counter 258 gives 02 01 and six zeros
  // after the four leading zero bytes.
  for (int i = 0; i < 8; ++i) nonce[4 + i] = static_cast<std::uint8_t>(counter >> (8 * i));
}

}  // namespace

// A counter must not be used twice under one key: ChaCha20-Poly1305 loses both secrecy and
// authenticity when a nonce repeats.
void AeadSeal(const Key& key, std::uint64_t counter, Bytes plain, Bytes ad, std::uint8_t* out) {
  std::uint8_t nonce[12];
  Nonce(counter, nonce);
  crypto_aead_chacha20poly1305_ietf_encrypt_detached(out, out + plain.size(), nullptr, plain.data(),
                                                     plain.size(), ad.data(), ad.size(), nullptr,
                                                     nonce, key.data());
}

void AeadPeek(const Key& key, std::uint64_t counter, const std::uint8_t* sealed, std::size_t n,
              std::uint8_t* out) {
  std::uint8_t nonce[12];
  Nonce(counter, nonce);
  // Block 0 of the keystream keys Poly1305; the payload starts at block 1.
  crypto_stream_chacha20_ietf_xor_ic(out, sealed, std::min<std::size_t>(n, 64), nonce, 1,
                                     key.data());
}

bool AeadOpen(const Key& key, std::uint64_t counter, Bytes sealed, Bytes ad, std::uint8_t* out) {
  // Without this the subtraction below would wrap. Exactly 16 bytes is valid and means an empty
  // payload.
  if (sealed.size() < kTagLen) return false;
  std::uint8_t nonce[12];
  Nonce(counter, nonce);
  const std::size_t n = sealed.size() - kTagLen;
  return crypto_aead_chacha20poly1305_ietf_decrypt_detached(out, nullptr, sealed.data(), n,
                                                            sealed.data() + n, ad.data(), ad.size(),
                                                            nonce, key.data()) == 0;
}

// The lengths of key and nonce are not looked at: 32 and 24 bytes must be readable behind them.
void XAeadSeal(Bytes key, Bytes nonce, Bytes plain, Bytes ad, std::uint8_t* out) {
  InitCrypto();
  crypto_aead_xchacha20poly1305_ietf_encrypt_detached(out, out + plain.size(), nullptr,
                                                      plain.data(), plain.size(), ad.data(),
                                                      ad.size(), nullptr, nonce.data(), key.data());
}

// out receives sealed.size() - 16 bytes, and its contents count only when this returns true.
bool XAeadOpen(Bytes key, Bytes nonce, Bytes sealed, Bytes ad, std::uint8_t* out) {
  InitCrypto();
  if (sealed.size() < kTagLen) return false;
  const std::size_t n = sealed.size() - kTagLen;
  return crypto_aead_xchacha20poly1305_ietf_decrypt_detached(
             out, nullptr, sealed.data(), n, sealed.data() + n, ad.data(), ad.size(), nonce.data(),
             key.data()) == 0;
}

}  // namespace talvo::engine
