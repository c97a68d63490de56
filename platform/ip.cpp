#include "platform/ip.h"

#include <arpa/inet.h>

#include <charconv>

namespace talvo::platform {

std::optional<IpAddr> IpAddr::parse(std::string_view text) {
  std::string s(text);
  if (s.find('\0') != std::string::npos) return std::nullopt;
  IpAddr a;
  if (inet_pton(AF_INET, s.c_str(), a.bytes.data()) == 1) {
    a.family = AF_INET;
    return a;
  }
  if (inet_pton(AF_INET6, s.c_str(), a.bytes.data()) == 1) {
    a.family = AF_INET6;
    return a;
  }
  return std::nullopt;
}

std::string IpAddr::text() const {
  char buf[INET6_ADDRSTRLEN] = {};
  inet_ntop(family, bytes.data(), buf, sizeof buf);
  return buf;
}

std::optional<IpPrefix> IpPrefix::parse(std::string_view text) {
  auto slash = text.find('/');
  auto addr = IpAddr::parse(text.substr(0, slash));
  if (!addr) return std::nullopt;
  int max = addr->family == AF_INET ? 32 : 128;
  int bits = max;
  if (slash != std::string_view::npos) {
    auto rest = text.substr(slash + 1);
    auto [p, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), bits);
    if (ec != std::errc() || p != rest.data() + rest.size() || rest.empty() || bits < 0 ||
        bits > max)
      return std::nullopt;
  }
  return IpPrefix{*addr, bits};
}

std::string IpPrefix::text() const { return addr.text() + "/" + std::to_string(bits); }

}  // namespace talvo::platform
