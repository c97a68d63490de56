#include "tunnel/vpns.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include "tunnel/json.h"

namespace tunnel {
namespace {

using talvo::platform::Error;
using talvo::platform::IpPrefix;
using talvo::platform::Link;
using talvo::platform::Result;
using talvo::platform::Route;

// Only what otherVPNs reads: the links and the IPv4 routes.
class RouteTableNetlink : public talvo::platform::Netlink {
 public:
  std::vector<Link> linkList;
  std::vector<Route> routeList;
  bool routesFail = false;
  bool linksFail = false;
  int routeCalls = 0;

  Result<std::vector<Link>> links() override {
    if (linksFail) return Error::make(talvo::platform::Errc::System, "dump links");
    return linkList;
  }
  Result<std::vector<talvo::platform::LinkAddress>> addresses(int) override { return unused(); }
  Result<std::vector<Route>> routes(int family) override {
    ++routeCalls;
    EXPECT_EQ(family, AF_INET);
    if (routesFail) return Error::make(talvo::platform::Errc::System, "dump routes");
    return routeList;
  }
  Error setLinkUp(int, bool) override { return unused(); }
  Error setMtu(int, std::uint32_t) override { return unused(); }
  Error addAddress(int, const IpPrefix&) override { return unused(); }
  Error removeAddress(int, const IpPrefix&) override { return unused(); }
  Error addRoute(const Route&) override { return unused(); }
  Error removeRoute(const Route&) override { return unused(); }
  Result<std::unique_ptr<talvo::platform::NetWatch>> watch() override { return unused(); }

 private:
  static Error unused() {
    ADD_FAILURE() << "otherVPNs changed or watched the network";
    return Error::make(talvo::platform::Errc::Unsupported, "unused");
  }
};

Link link(int index, std::string name, std::string kind, bool up = true, bool running = true) {
  Link l;
  l.index = index;
  l.name = std::move(name);
  l.kind = std::move(kind);
  l.up = up;
  l.running = running;
  return l;
}

Route route(const char* dst, int index) { return Route{*IpPrefix::parse(dst), {}, index}; }

TEST(OtherVPNs, ListsUpVpnAdaptersThatHoldTheDefaultRoute) {
  RouteTableNetlink nl;
  nl.linkList = {link(1, "eth0", ""),      link(2, "wg-office", "wireguard"),
                 link(3, "talvo", "tun"),  link(4, "tun-idle", "tun"),
                 link(5, "ppp0", "ppp"),   link(6, "gre-down", "gre", true, false),
                 link(7, "Tunnel", "tun"), link(8, "veth1", "veth"),
                 link(9, "sit1", "sit"),   link(10, "", "tun")};
  nl.routeList = {route("0.0.0.0/0", 1), route("0.0.0.0/1", 2),   route("128.0.0.0/1", 2),
                  route("0.0.0.0/1", 3), route("10.0.0.0/8", 4),  route("0.0.0.0/0", 5),
                  route("0.0.0.0/0", 6), route("128.0.0.0/1", 7), route("0.0.0.0/0", 8),
                  route("0.0.0.0/0", 9), route("0.0.0.0/0", 10),  route("0.0.0.0/0", 77)};
  auto names = otherVPNs(nl);
  ASSERT_TRUE(names);
  // Sorted in byte order, each once; the session's own adapter, a tunnel
  // without a route of length 0 or 1, one that is not operational, one of
  // another kind, a nameless one and a route without a link are left out.
  EXPECT_EQ(*names, (std::vector<std::string>{"Tunnel", "ppp0", "sit1", "wg-office"}));
}

TEST(OtherVPNs, EmptyWithoutVpnsAndNoneWithoutARouteTable) {
  RouteTableNetlink nl;
  nl.linkList = {link(1, "eth0", "")};
  nl.routeList = {route("0.0.0.0/0", 1)};
  auto names = otherVPNs(nl);
  ASSERT_TRUE(names);
  EXPECT_TRUE(names->empty());
  EXPECT_EQ(*json::dump(json::listOrNull(names)), "[]");

  nl.linksFail = true;  // every interface lookup fails
  nl.linkList.push_back(link(2, "wg0", "wireguard"));
  nl.routeList.push_back(route("0.0.0.0/1", 2));
  ASSERT_TRUE(otherVPNs(nl));
  EXPECT_TRUE(otherVPNs(nl)->empty());

  nl.routesFail = true;
  EXPECT_EQ(otherVPNs(nl), std::nullopt);
  EXPECT_EQ(*json::dump(json::listOrNull(otherVPNs(nl))), "null");
}

}  // namespace
}  // namespace tunnel
