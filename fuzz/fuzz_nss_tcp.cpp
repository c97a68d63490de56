// The name-service module's reader of replies over TCP on any stream, fed
// in pieces whose sizes the input's first byte picks: it never writes past
// its buffer nor takes bytes past the message, and the message it gives is
// read as a reply to an A query.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "nss/reply.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t piece = 1 + data[0] % 64;
  // A copy of exactly the size, so that AddressSanitizer sees a read past it.
  std::vector<unsigned char> stream(data + 1, data + size);
  std::vector<unsigned char> buf(4096);
  talvo::nss::TcpMessage m(buf.data(), buf.size());
  std::size_t at = 0;
  while (!m.done() && !m.bad() && at < stream.size()) {
    const std::size_t n = stream.size() - at < piece ? stream.size() - at : piece;
    const std::size_t used = m.feed(stream.data() + at, n);
    if (used > n) std::abort();
    at += used;
    if (used < n && !m.done() && !m.bad()) std::abort();  // stopped short of a message
    if (used < n) break;
  }
  if (!m.done()) return 0;
  if (m.size() > buf.size() || at != m.size() + 2) std::abort();
  const char* name = "a.example-zone.test";
  const std::uint16_t id =
      m.size() >= 2 ? static_cast<std::uint16_t>((m.data()[0] << 8) | m.data()[1]) : 0;
  talvo::nss::Answer answer;
  if (talvo::nss::parseReply(m.data(), m.size(), id, name, std::strlen(name), talvo::nss::kTypeA,
                             &answer) == talvo::nss::Reply::Ok) {
    if (answer.count > talvo::nss::kMaxAddresses) std::abort();
    if (!talvo::nss::isHostName(answer.canonical)) std::abort();
  }
  return 0;
}
