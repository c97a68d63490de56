#pragma once

// Other VPNs: adapters of a VPN or tunnel kind that hold the machine's
// default route: the route that the kernel chooses for a public address,
// from whatever table and rule, is one of prefix length 0 or 1 through them.

#include <optional>
#include <string>
#include <vector>

#include "platform/netlink.h"

namespace tunnel {

// The interface types that count as a VPN's adapter, as the Windows design
// numbers them.
inline constexpr int kIfTypePPP = 23;
inline constexpr int kIfTypePropVirtual = 53;
inline constexpr int kIfTypeTunnel = 131;

// The interface type of a link, from the kind of device the kernel reports
// (0 when it is none of the three above).
int interfaceType(const talvo::platform::Link& link);

// Public addresses, one in each half of the IPv4 space (a VPN may hold the
// default route as its two halves), whose routes are looked up; nothing is
// sent to them.
inline constexpr const char* kProbeAddresses[] = {"9.9.9.9", "149.112.112.112"};

// The sorted, distinct names of the other VPN adapters; none when the route
// lookup fails.
std::optional<std::vector<std::string>> otherVPNs(talvo::platform::Netlink& netlink);

}  // namespace tunnel
