/*
 * Converts an address with a port to text and back, IPv6 standing in square brackets.
 * parseAddrPort splits at the last colon, and the brackets then decide which family the host must
 * have.
 */
#include "tunnel/netaddr.h"

#include <charconv>

namespace tunnel {
namespace {

std::optional<unsigned> parseDecimal(std::string_view s, unsigned max) {
  if (s.empty()) return std::nullopt;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  unsigned v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Too many digits overflow and fail in ec, while leading zeros pass: "0080" is 80.
  if (ec != std::errc() || p != s.data() + s.size() || v > max) return std::nullopt;
  return v;
}

}  // namespace

std::string AddrPort::str() const {
  std::string p = std::to_string(port);
  if (addr.is6()) return "[" + addr.text() + "]:" + p;
  return addr.text() + ":" + p;
}

std::optional<AddrPort> parseAddrPort(std::string_view s) {
  auto colon = s.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = s.substr(0, colon);
  auto port = parseDecimal(s.substr(colon + 1), 65535);
  if (!port) return std::nullopt;
  std::optional<IpAddr> a;
  if (!host.empty() && host.front() == '[') {
    if (host.size() < 2 || host.back() != ']') return std::nullopt;
    a = parseAddr(host.substr(1, host.size() - 2));
    if (!a || !a->is6()) return std::nullopt;
  } else {
    // Without brackets, "::1:80" would split into "::1" and 80, so an IPv6 host is refused here.
    a = parseAddr(host);
    if (!a || a->is6()) return std::nullopt;
  }
  return AddrPort{*a, static_cast<uint16_t>(*port)};
}

}  // namespace tunnel
