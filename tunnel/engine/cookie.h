#pragma once

// Denial-of-service protection around the handshake: mac1 (the sender knows
// our public key), mac2 (the sender can receive at its address) and the
// cookie reply that hands out the cookie for mac2 while we are under load.

#include <sys/socket.h>

#include <cstdint>
#include <mutex>

#include "tunnel/engine/crypto.h"

namespace talvo::engine {

// Our side: checks the macs of incoming handshake messages and makes cookie
// replies. Messages are given as transmitted (type field as sent, no prefix),
// ending with mac1 and mac2.
class CookieChecker {
 public:
  void Init(const Key& own_public);
  bool CheckMac1(Bytes msg) const;
  bool CheckMac2(Bytes msg, const sockaddr_storage& source, std::int64_t now);
  // The 64-byte cookie reply (type field left for the caller) answering `msg`.
  void MakeReply(Bytes msg, std::uint32_t receiver_index, const sockaddr_storage& source,
                 std::int64_t now, std::uint8_t* out);

 private:
  void Cookie(const sockaddr_storage& source, std::int64_t now, Mac* out);

  Hash mac1_key_{};
  Hash cookie_key_{};
  std::mutex mu_;
  Key secret_{};
  std::int64_t secret_born_ = 0;
  bool have_secret_ = false;
};

// The peer's side of it: puts mac1 and mac2 on our handshake messages to that
// peer, and keeps the cookie that peer last gave us.
class CookieGenerator {
 public:
  void Init(const Key& peer_public);
  void AddMacs(MutBytes msg, std::int64_t now);
  // A 64-byte cookie reply; false when it does not decrypt against our last mac1.
  bool ConsumeReply(Bytes reply, std::int64_t now);

 private:
  Hash mac1_key_{};
  Hash cookie_key_{};
  Mac last_mac1_{};
  bool have_mac1_ = false;
  Mac cookie_{};
  std::int64_t cookie_born_ = 0;
  bool have_cookie_ = false;
};

// Bytes of the source address and port, as the cookie binds them.
std::size_t SourceBytes(const sockaddr_storage& source, std::uint8_t out[18]);

}  // namespace talvo::engine
