// The name-service module's reply reader on any datagram, as the reply to
// an A and to an AAAA query: it never reads past the datagram, and what it
// takes is within its bounds.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "nss/reply.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // A copy of exactly the size, so that AddressSanitizer sees a read past it.
  std::vector<unsigned char> msg(data, data + size);
  const char* name = "a.example-zone.test";
  const std::uint16_t id = size >= 2 ? static_cast<std::uint16_t>((data[0] << 8) | data[1]) : 0;
  for (std::uint16_t type : {talvo::nss::kTypeA, talvo::nss::kTypeAAAA}) {
    talvo::nss::Answer answer;
    if (talvo::nss::parseReply(msg.data(), msg.size(), id, name, std::strlen(name), type,
                               &answer) != talvo::nss::Reply::Ok) {
      continue;
    }
    if (answer.count > talvo::nss::kMaxAddresses) std::abort();
    if (std::strlen(answer.canonical) > talvo::nss::kMaxName) std::abort();
  }
  return 0;
}
