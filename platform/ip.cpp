#include "platform/ip.h"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>
#include <cstring>

namespace talvo::platform {
namespace {

// A zone names an interface (or its index). Its text goes on into the
// tunnel engine's line-based configuration text, so only interface-name
// characters are accepted: a zone can never carry a line break or another
// key.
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

std::optional<IpAddr> IpAddr::parse(std::string_view text, Zone zone) {
  // inet_pton reads up to the first NUL: "10.0.0.1\0junk" must not pass as
  // 10.0.0.1.
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  IpAddr a;
  std::string s(text);
  if (s.find(':') == std::string::npos) {
    if (inet_pton(AF_INET, s.c_str(), a.bytes.data()) != 1) return std::nullopt;
    return a;
  }
  a.family = AF_INET6;
  if (auto pct = s.find('%'); pct != std::string::npos) {
    if (zone != Zone::allowed) return std::nullopt;
    a.zone = s.substr(pct + 1);
    s.resize(pct);
    if (!validZone(a.zone)) return std::nullopt;
  }
  if (inet_pton(AF_INET6, s.c_str(), a.bytes.data()) != 1) return std::nullopt;
  return a;
}

bool IpAddr::is4in6() const {
  if (!is6()) return false;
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

IpAddr IpAddr::withoutZone() const {
  IpAddr a = *this;
  a.zone.clear();
  return a;
}

std::string IpAddr::text() const {
  char buf[INET6_ADDRSTRLEN] = {};
  inet_ntop(family, bytes.data(), buf, sizeof buf);
  std::string s = buf;
  if (!zone.empty()) s += "%" + zone;
  return s;
}

std::optional<IpPrefix> IpPrefix::parse(std::string_view text) {
  auto slash = text.rfind('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto addr = IpAddr::parse(text.substr(0, slash));
  if (!addr) return std::nullopt;
  // Digits only, and no leading zeros ("/024" is not a prefix length).
  std::string_view len = text.substr(slash + 1);
  if (len.empty() || (len.size() > 1 && len[0] == '0')) return std::nullopt;
  for (char c : len) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  const int max = addr->is6() ? 128 : 32;
  int bits = 0;
  auto [p, ec] = std::from_chars(len.data(), len.data() + len.size(), bits);
  if (ec != std::errc() || p != len.data() + len.size() || bits > max) return std::nullopt;
  return IpPrefix{*addr, bits};
}

IpPrefix IpPrefix::masked() const {
  IpPrefix m;
  m.addr.family = addr.family;
  m.bits = std::clamp(bits, 0, maxBits());
  const int whole = m.bits / 8;
  std::copy(addr.bytes.begin(), addr.bytes.begin() + whole, m.addr.bytes.begin());
  if (const int rest = m.bits % 8; rest != 0)
    m.addr.bytes[whole] = static_cast<std::uint8_t>(addr.bytes[whole] & (0xFF << (8 - rest)));
  return m;
}

std::string IpPrefix::text() const { return addr.text() + "/" + std::to_string(bits); }

}  // namespace talvo::platform
