#pragma once

// Addresses and prefixes as the platform calls take them. Both programs
// have richer types of their own above this layer; these carry only what
// the kernel needs.

#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace talvo::platform {

struct IpAddr {
  int family = AF_INET;                  // AF_INET or AF_INET6
  std::array<std::uint8_t, 16> bytes{};  // the first 4 for IPv4

  static std::optional<IpAddr> parse(std::string_view text);
  std::string text() const;
  bool operator==(const IpAddr&) const = default;
};

struct IpPrefix {
  IpAddr addr;
  int bits = 0;

  // "a.b.c.d/n" or "x::/n"; a bare address is a host prefix.
  static std::optional<IpPrefix> parse(std::string_view text);
  std::string text() const;
  bool operator==(const IpPrefix&) const = default;
};

}  // namespace talvo::platform
