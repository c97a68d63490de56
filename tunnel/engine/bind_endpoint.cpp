/*
 * Converts peer addresses between text and the socket structures the kernel takes, and compares
 * them by meaning. The family stored in the address decides which structure the bytes are read as,
 * so each function branches on it first. Ports are in network order inside the structure and in
 * host order in text. What ToString writes for a set address with a nonzero port can be read back
 * by Parse, including a numeric IPv6 zone.
 */
#include <arpa/inet.h>
#include <net/if.h>

#include <charconv>
#include <cstring>

#include "tunnel/engine/bind.h"

namespace talvo::engine {

std::string Endpoint::ToString() const {
  char text[INET6_ADDRSTRLEN] = {};
  if (addr.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&addr);
    inet_ntop(AF_INET, &a->sin_addr, text, sizeof(text));
    return std::string(text) + ":" + std::to_string(ntohs(a->sin_port));
  }
  if (addr.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&addr);
    inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof(text));
    std::string host(text);
    if (a->sin6_scope_id != 0) host += "%" + std::to_string(a->sin6_scope_id);
    return "[" + host + "]:" + std::to_string(ntohs(a->sin6_port));
  }
  return "";
}

// Compares field by field, not the whole storage: padding, the IPv6 flow label and len may differ
// between two copies of the same peer address. The scope counts, since one link-local address can
// exist on several interfaces.
bool Endpoint::operator==(const Endpoint& other) const {
  if (addr.ss_family != other.addr.ss_family) return false;
  if (addr.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&addr);
    const auto* b = reinterpret_cast<const sockaddr_in*>(&other.addr);
    return a->sin_port == b->sin_port && a->sin_addr.s_addr == b->sin_addr.s_addr;
  }
  if (addr.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&addr);
    const auto* b = reinterpret_cast<const sockaddr_in6*>(&other.addr);
    return a->sin6_port == b->sin6_port && a->sin6_scope_id == b->sin6_scope_id &&
           std::memcmp(&a->sin6_addr, &b->sin6_addr, sizeof(a->sin6_addr)) == 0;
  }
  // Two unset endpoints are equal; two of some other family are not, even with the same bytes.
  return addr.ss_family == AF_UNSPEC;
}

Status Endpoint::Parse(std::string_view text, Endpoint* out) {
  auto bad = [&](const char* why) {
    return Status::Error("bad endpoint \"" + std::string(text) + "\": " + why);
  };
  std::string_view host, port;
  bool v6 = false;
  if (!text.empty() && text.front() == '[') {
    const std::size_t close = text.find(']');
    if (close == std::string_view::npos) return bad("missing ]");
    host = text.substr(1, close - 1);
    if (close + 1 >= text.size() || text[close + 1] != ':') return bad("missing port");
    port = text.substr(close + 2);
    v6 = true;
  } else {
    // Splits at the last colon, so ::1:51820 gives the host ::1, whose remaining colons get it
    // rejected below instead of being misread.
    const std::size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return bad("missing port");
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
    if (host.find(':') != std::string_view::npos) return bad("IPv6 addresses need brackets");
  }
  unsigned value = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  // The whole port text must be digits: from_chars takes no sign or leading space, and end shows
  // whether anything follows the number, as in 80x.
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || value > 65535)
    return bad("port must be a number from 1 to 65535");
  if (value == 0) return bad("port must be a number from 1 to 65535");
  // Filled in locally and copied out at the end, so a failure leaves *out as it was.
  Endpoint ep;
  if (!v6) {
    auto* a = reinterpret_cast<sockaddr_in*>(&ep.addr);
    a->sin_family = AF_INET;
    a->sin_port = htons(static_cast<std::uint16_t>(value));
    if (inet_pton(AF_INET, std::string(host).c_str(), &a->sin_addr) != 1)
      return bad("not a numeric IPv4 address");
    ep.len = sizeof(sockaddr_in);
  } else {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ep.addr);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(static_cast<std::uint16_t>(value));
    std::string_view zone;
    // inet_pton knows no zones, so the part after % is cut off first and resolved separately.
    const std::size_t pct = host.find('%');
    if (pct != std::string_view::npos) {
      zone = host.substr(pct + 1);
      host = host.substr(0, pct);
      if (zone.empty()) return bad("empty zone");
    }
    if (inet_pton(AF_INET6, std::string(host).c_str(), &a->sin6_addr) != 1)
      return bad("not a numeric IPv6 address");
    if (!zone.empty()) {
      unsigned index = 0;
      auto [zend, zec] = std::from_chars(zone.data(), zone.data() + zone.size(), index);
      // A zone is an index or an interface name. 3 is taken as index 3; eth0, or a name that
      // merely starts with digits, fails the full-number test and is looked up, which gives 0 when
      // no such interface exists.
      if (zec != std::errc() || zend != zone.data() + zone.size())
        index = if_nametoindex(std::string(zone).c_str());
      if (index == 0) return bad("unknown zone");
      a->sin6_scope_id = index;
    }
    ep.len = sizeof(sockaddr_in6);
  }
  *out = ep;
  return {};
}

}  // namespace talvo::engine
