/*
 * Fixes the byte offsets, sizes, time limits and counter limits of the WireGuard messages, and
 * moves their integers to and from byte buffers. Offsets count from the first byte of the message
 * itself, so a random prefix in front must be skipped first. The 64-bit helpers are built on the
 * 32-bit ones, low half first, and work byte by byte, so host byte order and buffer alignment do
 * not matter.
 */
#pragma once

// Wire layout of the four message types and the protocol's constants.
// All integers on the wire are little-endian.

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace talvo::engine {

enum MessageType : std::uint32_t {
  kMsgInitiation = 1,
  kMsgResponse = 2,
  kMsgCookieReply = 3,
  kMsgTransport = 4,
};

inline constexpr std::size_t kInitiationSize = 148;
inline constexpr std::size_t kResponseSize = 92;
inline constexpr std::size_t kCookieReplySize = 64;
inline constexpr std::size_t kTransportHeaderSize = 16;
// A transport message with an empty payload: the 16-byte header and the 16-byte tag.
inline constexpr std::size_t kTransportMinSize = 32;

// Initiation
inline constexpr std::size_t kInitSender = 4;
// With the 12-byte timestamp the Noise part is 32 + 48 + 28 = 108 bytes, so it ends at 116, where
// the first MAC starts.
inline constexpr std::size_t kInitNoise = 8;  // ephemeral, static, timestamp
inline constexpr std::size_t kInitMac1 = 116;
inline constexpr std::size_t kInitMac2 = 132;
// Response
inline constexpr std::size_t kRespSender = 4;
inline constexpr std::size_t kRespReceiver = 8;
// An ephemeral key of 32 bytes and the 16-byte tag of an empty payload end at 60.
inline constexpr std::size_t kRespNoise = 12;  // ephemeral, empty
inline constexpr std::size_t kRespMac1 = 60;
inline constexpr std::size_t kRespMac2 = 76;
// Cookie reply
inline constexpr std::size_t kCookieReceiver = 4;
inline constexpr std::size_t kCookieNonce = 8;
// Starts after a 24-byte nonce and runs to the end: 16 bytes of cookie and a 16-byte tag, 64 in
// all.
inline constexpr std::size_t kCookieData = 32;
// Transport
inline constexpr std::size_t kDataReceiver = 4;
inline constexpr std::size_t kDataCounter = 8;

inline constexpr std::size_t kTimestampLen = 12;
// Largest UDP payload over IPv4.
inline constexpr std::size_t kMaxDatagram = 65507;

// Timers, in nanoseconds of the monotonic clock.
inline constexpr std::int64_t kSecond = 1'000'000'000;
inline constexpr std::int64_t kMilli = 1'000'000;
inline constexpr std::int64_t kRekeyAfterTime = 120 * kSecond;
inline constexpr std::int64_t kRejectAfterTime = 180 * kSecond;
inline constexpr std::int64_t kRekeyAttemptTime = 90 * kSecond;
inline constexpr std::int64_t kRekeyTimeout = 5 * kSecond;
inline constexpr std::int64_t kKeepaliveTimeout = 10 * kSecond;
inline constexpr std::int64_t kCookieRefreshTime = 120 * kSecond;
inline constexpr std::int64_t kCookieLatency = 5 * kSecond;
inline constexpr std::int64_t kRekeyJitter = 334 * kMilli;
inline constexpr std::int64_t kInitiationMinInterval = 20 * kMilli;  // 50 per second
// 180 - 10 - 5 = 165 seconds.
inline constexpr std::int64_t kRekeyOnReceiveAge =
    kRejectAfterTime - kKeepaliveTimeout - kRekeyTimeout;
// 90 / 5 = 18 attempts.
inline constexpr int kMaxHandshakeAttempts = static_cast<int>(kRekeyAttemptTime / kRekeyTimeout);

inline constexpr std::uint64_t kRekeyAfterMessages = std::uint64_t{1} << 60;
// 8192 below the largest 64-bit value, so the counter is refused well before it could wrap and
// repeat a nonce.
inline constexpr std::uint64_t kRejectAfterMessages = ~std::uint64_t{0} - (std::uint64_t{1} << 13);

inline std::uint32_t LoadLE32(const std::uint8_t* p) {
  // Each byte is widened to unsigned before its shift; as a plain int, a high byte of 0x80 or more
  // would be shifted into the sign bit.
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
         std::uint32_t{p[3]} << 24;
}
inline void StoreLE32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
  p[2] = static_cast<std::uint8_t>(v >> 16);
  p[3] = static_cast<std::uint8_t>(v >> 24);
}
inline std::uint64_t LoadLE64(const std::uint8_t* p) {
  return std::uint64_t{LoadLE32(p)} | std::uint64_t{LoadLE32(p + 4)} << 32;
}
inline void StoreLE64(std::uint8_t* p, std::uint64_t v) {
  StoreLE32(p, static_cast<std::uint32_t>(v));
  StoreLE32(p + 4, static_cast<std::uint32_t>(v >> 32));
}

}  // namespace talvo::engine
