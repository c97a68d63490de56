#include "tunnel/engine/allowed_ips.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <charconv>

namespace talvo::engine {

static_assert(AF_INET == 2 && AF_INET6 == 10, "family numbers used by the trie");

bool Prefix::Parse(const std::string& text, Prefix* out) {
  const auto slash = text.find('/');
  const std::string addr = text.substr(0, slash);
  Prefix p;
  int max = 0;
  if (addr.find(':') != std::string::npos) {
    if (inet_pton(AF_INET6, addr.c_str(), p.addr.data()) != 1) return false;
    p.family = AF_INET6;
    max = 128;
  } else {
    if (inet_pton(AF_INET, addr.c_str(), p.addr.data()) != 1) return false;
    p.family = AF_INET;
    max = 32;
  }
  // Text without a slash names a single host: /32 or /128.
  p.bits = max;
  if (slash != std::string::npos) {
    const char* b = text.data() + slash + 1;
    const char* e = text.data() + text.size();
    if (b == e) return false;
    auto [ptr, ec] = std::from_chars(b, e, p.bits);
    if (ec != std::errc() || ptr != e || p.bits < 0 || p.bits > max) return false;
  }
  for (int i = p.bits; i < max; ++i)
    p.addr[i / 8] &= static_cast<std::uint8_t>(~(1 << (7 - i % 8)));
  *out = p;
  return true;
}

std::string Prefix::ToString() const {
  char buf[INET6_ADDRSTRLEN] = {};
  inet_ntop(family, addr.data(), buf, sizeof(buf));
  return std::string(buf) + "/" + std::to_string(bits);
}

}  // namespace talvo::engine
