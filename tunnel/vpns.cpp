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
  auto routes = netlink.routes(AF_INET);
  if (!routes) return std::nullopt;
  // A failed interface lookup passes over every route, as it would one by one.
  auto links = netlink.links();
  std::vector<std::string> names;
  for (const auto& route : *routes) {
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
