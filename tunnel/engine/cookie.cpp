/*
 * Computes and checks the two macs that end a handshake message, and the encrypted cookie reply
 * that ties them together. CookieChecker derives a cookie from the sender's address and a random
 * secret, and MakeReply seals it with the message's mac1 as associated data. CookieGenerator opens
 * it against the mac1 it last sent and then keys mac2 with it. Init must come first, and both
 * sides must be given the same public key. The checker locks its changing secret; the generator
 * has no lock, so its callers must not overlap.
 */
#include "tunnel/engine/cookie.h"

#include <netinet/in.h>

#include <cstring>
#include <string_view>

#include "tunnel/engine/messages.h"

namespace talvo::engine {

namespace {

Bytes Label(std::string_view s) {
  return Bytes(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
}

void LabelKey(std::string_view label, const Key& pub, Hash* out) { Hash2s(out, Label(label), pub); }

}  // namespace

// Writes address then port, both in network order: 16 + 2 bytes for IPv6, 4 + 2 for IPv4. A family
// other than AF_INET6 is read as IPv4.
std::size_t SourceBytes(const sockaddr_storage& source, std::uint8_t out[18]) {
  if (source.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&source);
    std::memcpy(out, &a->sin6_addr, 16);
    std::memcpy(out + 16, &a->sin6_port, 2);
    return 18;
  }
  const auto* a = reinterpret_cast<const sockaddr_in*>(&source);
  std::memcpy(out, &a->sin_addr, 4);
  std::memcpy(out + 4, &a->sin_port, 2);
  return 6;
}

void CookieChecker::Init(const Key& own_public) {
  LabelKey("mac1----", own_public, &mac1_key_);
  LabelKey("cookie--", own_public, &cookie_key_);
  std::lock_guard lock(mu_);
  // The next Cookie call draws a new secret, which ends the cookies made under the old one.
  have_secret_ = false;
}

bool CookieChecker::CheckMac1(Bytes msg) const {
  if (msg.size() < 2 * kMacLen) return false;
  // In a 148-byte message mac1 covers bytes 0 to 115 and sits at 116 to 131; mac2 follows at 132.
  const std::size_t at = msg.size() - 2 * kMacLen;
  Mac m;
  Mac16(&m, mac1_key_, msg.first(at));
  return Equal(m, msg.subspan(at, kMacLen));
}

void CookieChecker::Cookie(const sockaddr_storage& source, std::int64_t now, Mac* out) {
  std::lock_guard lock(mu_);
  if (!have_secret_ || now - secret_born_ >= kCookieRefreshTime) {
    RandomBytes(secret_);
    secret_born_ = now;
    have_secret_ = true;
  }
  std::uint8_t src[18];
  const std::size_t n = SourceBytes(source, src);
  Mac16(out, secret_, Bytes(src, n));
}

bool CookieChecker::CheckMac2(Bytes msg, const sockaddr_storage& source, std::int64_t now) {
  if (msg.size() < 2 * kMacLen) return false;
  Mac cookie, m;
  Cookie(source, now, &cookie);
  // mac2 covers mac1 as well, so it is computed over all but the last 16 bytes.
  const std::size_t at = msg.size() - kMacLen;
  Mac16(&m, cookie, msg.first(at));
  const bool ok = Equal(m, msg.subspan(at, kMacLen));
  Wipe(cookie);
  return ok;
}

void CookieChecker::MakeReply(Bytes msg, std::uint32_t receiver_index,
                              const sockaddr_storage& source, std::int64_t now, std::uint8_t* out) {
  // Clears the type field too, so the caller must write it after this call.
  std::memset(out, 0, kCookieReplySize);
  StoreLE32(out + kCookieReceiver, receiver_index);
  RandomBytes(MutBytes(out + kCookieNonce, kXNonceLen));
  Mac cookie;
  Cookie(source, now, &cookie);
  // Needs a message of at least two macs, the length CheckMac1 insists on; a shorter one would
  // wrap the subtraction.
  const Bytes mac1 = msg.subspan(msg.size() - 2 * kMacLen, kMacLen);
  XAeadSeal(cookie_key_, Bytes(out + kCookieNonce, kXNonceLen), cookie, mac1, out + kCookieData);
  Wipe(cookie);
}

void CookieGenerator::Init(const Key& peer_public) {
  LabelKey("mac1----", peer_public, &mac1_key_);
  LabelKey("cookie--", peer_public, &cookie_key_);
  have_mac1_ = false;
  have_cookie_ = false;
}

void CookieGenerator::AddMacs(MutBytes msg, std::int64_t now) {
  const std::size_t mac1_at = msg.size() - 2 * kMacLen;
  const std::size_t mac2_at = msg.size() - kMacLen;
  // Kept for ConsumeReply. The next message replaces it, and a reply to an earlier one then no
  // longer opens.
  Mac16(&last_mac1_, mac1_key_, msg.first(mac1_at));
  std::memcpy(msg.data() + mac1_at, last_mac1_.data(), kMacLen);
  have_mac1_ = true;
  if (have_cookie_ && now - cookie_born_ < kCookieRefreshTime - kCookieLatency) {
    Mac m;
    Mac16(&m, cookie_, msg.first(mac2_at));
    std::memcpy(msg.data() + mac2_at, m.data(), kMacLen);
  } else {
    std::memset(msg.data() + mac2_at, 0, kMacLen);
  }
}

bool CookieGenerator::ConsumeReply(Bytes reply, std::int64_t now) {
  if (!have_mac1_ || reply.size() != kCookieReplySize) return false;
  Mac cookie;
  // Opened into a local, so a reply that fails leaves the stored cookie as it was.
  if (!XAeadOpen(cookie_key_, reply.subspan(kCookieNonce, kXNonceLen),
                 reply.subspan(kCookieData, kMacLen + kTagLen), last_mac1_, cookie.data())) {
    return false;
  }
  cookie_ = cookie;
  cookie_born_ = now;
  have_cookie_ = true;
  Wipe(cookie);
  return true;
}

}  // namespace talvo::engine
