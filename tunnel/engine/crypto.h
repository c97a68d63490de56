#pragma once

// The primitives of the handshake and of transport data, all from libsodium
// (X25519, ChaCha20-Poly1305, XChaCha20-Poly1305, random bytes, wiping) and
// libb2 (BLAKE2s, keyed BLAKE2s). Nothing here is a primitive of our own;
// these are thin, allocation-free wrappers with the shapes the protocol uses.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace talvo::engine {

inline constexpr std::size_t kKeyLen = 32;
inline constexpr std::size_t kHashLen = 32;
inline constexpr std::size_t kMacLen = 16;
inline constexpr std::size_t kTagLen = 16;
inline constexpr std::size_t kXNonceLen = 24;

using Key = std::array<std::uint8_t, kKeyLen>;
using Hash = std::array<std::uint8_t, kHashLen>;
using Mac = std::array<std::uint8_t, kMacLen>;

using Bytes = std::span<const std::uint8_t>;
using MutBytes = std::span<std::uint8_t>;

// Wipes a buffer so that key material does not outlive its use.
void Wipe(void* p, std::size_t n);
template <typename T>
void Wipe(T& value) {
  Wipe(&value, sizeof(value));
}

// Constant-time equality.
bool Equal(Bytes a, Bytes b);
bool IsZero(Bytes a);

void RandomBytes(MutBytes out);
std::uint32_t RandomU32();

// Random bytes for the wire that protect no secret (random prefixes, junk,
// header values, timer jitter): a per-thread ChaCha20 keystream under a key
// drawn from RandomBytes, so that the packet path makes no system call.
void WireRandomBytes(MutBytes out);
std::uint32_t WireRandomU32();
// Uniform in [0, upper) (upper > 0).
std::uint32_t WireRandomUniform(std::uint32_t upper);

// X25519. GeneratePrivate clamps as X25519 expects.
void GeneratePrivate(Key* priv);
// Public key of a private key; false when the private key is unusable.
bool PublicKey(const Key& priv, Key* pub);
// Shared secret; false when the result is the all-zero point (low-order peer key).
bool Dh(const Key& priv, const Key& pub, Key* out);

// BLAKE2s-256 over the concatenation of up to three parts.
void Hash2s(Hash* out, Bytes a, Bytes b = {}, Bytes c = {});
// Keyed BLAKE2s with a 16-byte output (the key parameter of BLAKE2s, not HMAC).
void Mac16(Mac* out, Bytes key, Bytes data);
// HMAC-BLAKE2s-256.
void Hmac(Hash* out, Bytes key, Bytes a, Bytes b = {});
// HKDF over HMAC-BLAKE2s: out1..out3 (out2/out3 may be null).
void Kdf(Bytes chaining_key, Bytes input, Hash* out1, Hash* out2 = nullptr, Hash* out3 = nullptr);

// ChaCha20-Poly1305 (IETF) with the nonce 4 zero bytes || 64-bit LE counter.
// out must hold plain.size() + 16 bytes; out may equal plain (in place).
void AeadSeal(const Key& key, std::uint64_t counter, Bytes plain, Bytes ad, std::uint8_t* out);
// out must hold sealed.size() - 16 bytes; out may equal sealed.data().
bool AeadOpen(const Key& key, std::uint64_t counter, Bytes sealed, Bytes ad, std::uint8_t* out);

// The first n bytes (at most 64) of what AeadOpen would give, without
// authenticating them: the keystream of the payload's first block. Only
// for deciding the order packets are handled in; nothing read this way is
// trusted before AeadOpen has checked the tag.
void AeadPeek(const Key& key, std::uint64_t counter, const std::uint8_t* sealed, std::size_t n,
              std::uint8_t* out);

// XChaCha20-Poly1305 with a 24-byte nonce (cookie replies).
void XAeadSeal(Bytes key, Bytes nonce, Bytes plain, Bytes ad, std::uint8_t* out);
bool XAeadOpen(Bytes key, Bytes nonce, Bytes sealed, Bytes ad, std::uint8_t* out);

// Makes sure libsodium is initialised (idempotent, thread-safe).
void InitCrypto();

}  // namespace talvo::engine
