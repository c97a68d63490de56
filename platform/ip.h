#pragma once

// Addresses and prefixes: the one form that both programs and the platform
// calls use, and the one parser for their text.

#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace talvo::platform {

// An IPv4 or IPv6 address. An IPv4-mapped IPv6 address stays IPv6 (is4()
// false, is4in6() true). Only an address parsed with Zone::allowed carries a
// zone; the platform calls ignore it.
struct IpAddr {
  int family = AF_INET;                  // AF_INET or AF_INET6
  std::array<std::uint8_t, 16> bytes{};  // the first 4 for IPv4, the rest zero
  std::string zone;                      // IPv6 only: an interface name or index

  // Whether an IPv6 address may carry "%zone" (of interface-name characters,
  // at most 15) in the text.
  enum class Zone { refused, allowed };
  // Dotted decimal IPv4 without leading zeros, or IPv6.
  static std::optional<IpAddr> parse(std::string_view text, Zone zone = Zone::refused);

  bool is4() const { return family == AF_INET; }
  bool is6() const { return family == AF_INET6; }
  bool is4in6() const;
  // The IPv4 form of an IPv4 or IPv4-mapped address; any other as it is.
  IpAddr unmap() const;
  // The same address without its zone.
  IpAddr withoutZone() const;
  // The address, and "%zone" when it has one.
  std::string text() const;
  bool operator==(const IpAddr&) const = default;
};

// An address and a length (0 to 32 for IPv4, 0 to 128 for IPv6).
struct IpPrefix {
  IpAddr addr;
  int bits = 0;

  // "a.b.c.d/n" or "x::/n": a length in decimal without leading zeros, no
  // zone.
  static std::optional<IpPrefix> parse(std::string_view text);
  // The family's full length: 32 or 128.
  int maxBits() const { return addr.is6() ? 128 : 32; }
  // The same prefix with the bits beyond the length cleared (and no zone).
  IpPrefix masked() const;
  // "10.0.0.0/8", "::/1".
  std::string text() const;
  bool operator==(const IpPrefix&) const = default;
};

}  // namespace talvo::platform
