#include "tunnel/netaddr.h"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>
#include <cstring>

namespace tunnel {
namespace {

bool allDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

std::optional<unsigned> parseDecimal(std::string_view s, unsigned max) {
  if (!allDigits(s)) return std::nullopt;
  unsigned v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || v > max) return std::nullopt;
  return v;
}

// A zone names an interface (or its index). Its text goes on into the
// engine's line-based configuration text, so only interface-name characters
// are accepted: a zone can never carry a line break or another key.
bool validZone(std::string_view z) {
  if (z.empty() || z.size() > 15) return false;
  for (char c : z) {
    bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
              c == '.' || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

bool IpAddr::is4in6() const {
  if (!v6) return false;
  for (int i = 0; i < 10; ++i) {
    if (bytes[i] != 0) return false;
  }
  return bytes[10] == 0xFF && bytes[11] == 0xFF;
}

IpAddr IpAddr::unmap() const {
  if (!is4in6()) return *this;
  IpAddr a;
  std::memcpy(a.bytes.data(), bytes.data() + 12, 4);
  return a;
}

std::string IpAddr::str() const {
  char buf[INET6_ADDRSTRLEN];
  inet_ntop(v6 ? AF_INET6 : AF_INET, bytes.data(), buf, sizeof buf);
  std::string s = buf;
  if (!zone.empty()) s += "%" + zone;
  return s;
}

std::string AddrPort::str() const {
  std::string p = std::to_string(port);
  if (addr.v6) return "[" + addr.str() + "]:" + p;
  return addr.str() + ":" + p;
}

std::optional<IpAddr> parseAddr(std::string_view s) {
  // inet_pton reads up to the first NUL: "10.0.0.1\0junk" must not pass as
  // 10.0.0.1.
  if (s.find('\0') != std::string_view::npos) return std::nullopt;
  IpAddr a;
  std::string text(s);
  if (text.find(':') == std::string::npos) {
    if (inet_pton(AF_INET, text.c_str(), a.bytes.data()) != 1) return std::nullopt;
    return a;
  }
  a.v6 = true;
  if (auto pct = text.find('%'); pct != std::string::npos) {
    a.zone = text.substr(pct + 1);
    text.resize(pct);
    if (!validZone(a.zone)) return std::nullopt;
  }
  if (inet_pton(AF_INET6, text.c_str(), a.bytes.data()) != 1) return std::nullopt;
  return a;
}

std::optional<std::pair<IpAddr, int>> parsePrefix(std::string_view s) {
  auto slash = s.rfind('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto a = parseAddr(s.substr(0, slash));
  if (!a || !a->zone.empty()) return std::nullopt;
  auto bits = parseDecimal(s.substr(slash + 1), a->v6 ? 128 : 32);
  if (!bits) return std::nullopt;
  // No leading zeros in the length ("/024" is not a prefix length).
  std::string_view len = s.substr(slash + 1);
  if (len.size() > 1 && len[0] == '0') return std::nullopt;
  return std::make_pair(*a, static_cast<int>(*bits));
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
    if (!a || !a->v6) return std::nullopt;
  } else {
    a = parseAddr(host);
    if (!a || a->v6) return std::nullopt;
  }
  return AddrPort{*a, static_cast<uint16_t>(*port)};
}

talvo::platform::IpAddr toPlatform(const IpAddr& a) {
  talvo::platform::IpAddr out;
  out.family = a.v6 ? AF_INET6 : AF_INET;
  out.bytes = a.bytes;
  if (!a.v6) std::fill(out.bytes.begin() + 4, out.bytes.end(), 0);
  return out;
}

}  // namespace tunnel
