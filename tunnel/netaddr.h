#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/ip.h"

namespace tunnel {

using IpAddr = talvo::platform::IpAddr;

struct AddrPort {
  IpAddr addr;
  uint16_t port = 0;
  // "a.b.c.d:port", or "[v6]:port" for IPv6.
  std::string str() const;
  bool operator==(const AddrPort&) const = default;
};

// The tunnel's form of an address: dotted decimal IPv4 without leading
// zeros, IPv6 with an optional zone of interface-name characters.
inline std::optional<IpAddr> parseAddr(std::string_view s) {
  return IpAddr::parse(s, IpAddr::Zone::allowed);
}
// "a.b.c.d:port" or "[v6]:port", port 0 to 65535.
std::optional<AddrPort> parseAddrPort(std::string_view s);

}  // namespace tunnel
