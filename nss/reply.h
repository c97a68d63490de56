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
  std::uint32_t ttl = 0;              // the smallest of the records used
  char canonical[kMaxName + 1] = {};  // where the CNAME chain ends; the question's name without one
};

enum class Reply {
  NotOurs,  // another id, not a response, another question, or unreadable: ignore it
  Ok,       // *answer holds the response code and, for code 0, the addresses
};

// Reads a reply to the query for name/type with this id. Follows CNAME
// records in the answer section (at most 16 links) from the question's name;
// takes the addresses of the asked type and class IN of the chain's last name.
Reply parseReply(const unsigned char* msg, std::size_t len, std::uint16_t id, const char* name,
                 std::size_t nameLen, std::uint16_t type, Answer* answer);

}  // namespace talvo::nss
