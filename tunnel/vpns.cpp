#include "tunnel/vpns.h"

#include <sys/socket.h>

#include <algorithm>
#include <string_view>

namespace tunnel {

int interfaceType(const talvo::platform::Link& link) {
  const std::string& k = link.kind;
  if (k == "ppp") return kIfTypePPP;
  // A TUN or TAP device of a VPN program, WireGuard's and OpenVPN's own
  // devices.
  if (k == "tun" || k == "wireguard" || k == "ovpn" || k == "ovpn-dco") return kIfTypePropVirtual;
  // Encapsulating tunnels.
  for (std::string_view t : {"ipip", "sit", "gre", "ip6tnl", "ip6gre", "vti", "vti6", "xfrm"}) {
    if (k == t) return kIfTypeTunnel;
  }
  return 0;
}

std::optional<std::vector<std::string>> otherVPNs(talvo::platform::Netlink& netlink) {
  // Which route the machine's traffic to the internet really takes: the
  // kernel's own lookup, through the policy rules and every table, so that a
  // VPN whose default route sits in a table of its own behind a rule counts,
  // and one whose routes lose to another's does not.
  std::vector<talvo::platform::Route> chosen;
  for (const char* probe : kProbeAddresses) {
    auto route = netlink.routeTo(*talvo::platform::IpAddr::parse(probe));
    if (!route) return std::nullopt;
    if (*route) chosen.push_back(**route);
  }
  // A failed interface lookup passes over every route, as it would one by one.
  auto links = netlink.links();
  std::vector<std::string> names;
  for (const auto& route : chosen) {
    // The machine's default route, or one of its halves; a narrower route
    // that happens to hold a probe is not a full tunnel.
    if (route.dst.bits > 1 || !links) continue;
    auto link = std::find_if(links->begin(), links->end(), [&](const talvo::platform::Link& l) {
      return l.index == route.index;
    });
    if (link == links->end() || !(link->up && link->running)) continue;
    if (interfaceType(*link) == 0) continue;
    // The session's own adapter is not another VPN.
    if (link->name.empty() || link->name == "talvo") continue;
    names.push_back(link->name);
  }
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

}  // namespace tunnel
