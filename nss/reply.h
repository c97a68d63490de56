#pragma once

// DNS messages of the name-service module: the query it sends a rule's name
// server, and the reader of that server's reply. No allocation, no state.

#include <cstddef>
#include <cstdint>

namespace talvo::nss {

inline constexpr std::uint16_t kTypeA = 1;
inline constexpr std::uint16_t kTypeAAAA = 28;
inline constexpr std::size_t kMaxQuery = 12 + 255 + 4;
inline constexpr std::size_t kMaxAddresses = 64;
inline constexpr std::size_t kMaxName = 255;  // a dotted name, without the closing NUL

// The query for `name` (a host name, one trailing dot allowed): a standard
// query with recursion desired. Its length, or 0 when the name cannot be a
// DNS name (an empty label, a label over 63 bytes, over 253 bytes in all).
std::size_t buildQuery(const char* name, std::size_t nameLen, std::uint16_t id, std::uint16_t type,
                       unsigned char* out, std::size_t cap);

struct Answer {
  int rcode = 0;
  std::size_t count = 0;  // addresses of the asked type, in answer order
  unsigned char addresses[kMaxAddresses][16] = {};
  std::uint32_t ttl = 0;  // the smallest of the records used
  // Where the CNAME chain ends, when that is a host name; the question's
  // name otherwise (no chain, or a name a program should not be handed).
  char canonical[kMaxName + 1] = {};
  bool truncated = false;  // the server set TC: the records are those that fit
};

// A host name as resolvers accept one from a server: labels of letters,
// digits, hyphens and underscores, none empty, none starting with a hyphen,
// none over 63 bytes, 253 bytes in all (one trailing dot allowed).
bool isHostName(const char* name);

enum class Reply {
  NotOurs,  // another id, not a response, another question, or unreadable: ignore it
  Ok,       // *answer holds the response code and, for code 0, the addresses
};

// Reads a reply to the query for name/type with this id. Follows CNAME
// records in the answer section (at most 16 links) from the question's name;
// takes the addresses of the asked type and class IN of the chain's last name.
Reply parseReply(const unsigned char* msg, std::size_t len, std::uint16_t id, const char* name,
                 std::size_t nameLen, std::uint16_t type, Answer* answer);

// The largest reply taken over TCP (the two-byte length allows 65535).
inline constexpr std::size_t kMaxTcpReply = 65535;

// One DNS message off a TCP stream: its two-byte length, then that many
// bytes into the caller's buffer. Bytes past the message are not taken.
class TcpMessage {
 public:
  TcpMessage(unsigned char* buf, std::size_t cap) : buf_(buf), cap_(cap) {}
  // Takes bytes of the stream; returns how many of them it used.
  std::size_t feed(const unsigned char* data, std::size_t n);
  // A length shorter than a header or longer than the buffer.
  bool bad() const { return bad_; }
  bool done() const { return !bad_ && prefixHave_ == 2 && have_ == want_; }
  const unsigned char* data() const { return buf_; }
  std::size_t size() const { return have_; }

 private:
  unsigned char* buf_;
  std::size_t cap_;
  unsigned char prefix_[2] = {};
  std::size_t prefixHave_ = 0;
  std::size_t want_ = 0;
  std::size_t have_ = 0;
  bool bad_ = false;
};

}  // namespace talvo::nss
