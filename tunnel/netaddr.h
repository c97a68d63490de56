#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/ip.h"

namespace tunnel {

// An IPv4 or IPv6 address. An IPv4-mapped IPv6 address stays IPv6 (is4()
// false, is4in6() true); an IPv6 address may carry a zone.
struct IpAddr {
  bool v6 = false;
  std::array<uint8_t, 16> bytes{};  // IPv4 in the first four
  std::string zone;

  bool is4() const { return !v6; }
  bool is4in6() const;
  // The IPv4 form of an IPv4 or IPv4-mapped address.
  IpAddr unmap() const;
  std::string str() const;
  bool operator==(const IpAddr&) const = default;
};

struct AddrPort {
  IpAddr addr;
  uint16_t port = 0;
  // "a.b.c.d:port", or "[v6]:port" for IPv6.
  std::string str() const;
  bool operator==(const AddrPort&) const = default;
};

// Strict forms: dotted decimal IPv4 without leading zeros, IPv6 with an
// optional zone of interface-name characters.
std::optional<IpAddr> parseAddr(std::string_view s);
// An address and a prefix length; no zone.
std::optional<std::pair<IpAddr, int>> parsePrefix(std::string_view s);
// "a.b.c.d:port" or "[v6]:port", port 0 to 65535.
std::optional<AddrPort> parseAddrPort(std::string_view s);

// The platform layer's form of an address, as its calls take it (no zone).
talvo::platform::IpAddr toPlatform(const IpAddr& a);

}  // namespace tunnel
