#include "tunnel/vpns.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include "platform/testing/fake_netlink.h"
#include "tunnel/json.h"

namespace tunnel {
namespace {

using talvo::platform::Errc;
using talvo::platform::Error;
using talvo::platform::IpPrefix;
using talvo::platform::Link;
using talvo::platform::Route;
using talvo::platform::testing::FakeNetlink;

Link link(std::string name, std::string kind, bool running = true) {
  Link l;
  l.name = std::move(name);
  l.kind = std::move(kind);
  l.up = true;
  l.running = running;
  return l;
}

void route(FakeNetlink& nl, const char* dst, int index) {
  Route r;
  r.dst = *IpPrefix::parse(dst);
  r.index = index;
  // One metric per link: the table holds one route per destination and
  // metric.
  r.metric = static_cast<std::uint32_t>(index);
  ASSERT_FALSE(nl.addRoute(r)) << dst;
}

TEST(OtherVPNs, ListsUpVpnAdaptersThatHoldTheDefaultRoute) {
  FakeNetlink nl;
  int eth = nl.addLink(link("eth0", ""));
  int wg = nl.addLink(link("wg-office", "wireguard"));
  int own = nl.addLink(link("talvo", "tun"));
  int idle = nl.addLink(link("tun-idle", "tun"));
  int ppp = nl.addLink(link("ppp0", "ppp"));
  int noCarrier = nl.addLink(link("gre-down", "gre", false));
  int upper = nl.addLink(link("Tunnel", "tun"));
  int veth = nl.addLink(link("veth1", "veth"));
  int sit = nl.addLink(link("sit1", "sit"));
  route(nl, "0.0.0.0/0", eth);
  route(nl, "0.0.0.0/1", wg);
  route(nl, "128.0.0.0/1", wg);
  route(nl, "0.0.0.0/1", own);
  route(nl, "10.0.0.0/8", idle);
  route(nl, "0.0.0.0/2", idle);
  route(nl, "0.0.0.0/0", ppp);
  route(nl, "0.0.0.0/0", noCarrier);
  route(nl, "128.0.0.0/1", upper);
  route(nl, "0.0.0.0/0", veth);
  route(nl, "0.0.0.0/0", sit);
  auto names = otherVPNs(nl);
  ASSERT_TRUE(names);
  // Sorted in byte order, each once; the session's own adapter, a tunnel
  // without a route of length 0 or 1, one that is not operational and one
  // of another kind are left out.
  EXPECT_EQ(*names, (std::vector<std::string>{"Tunnel", "ppp0", "sit1", "wg-office"}));
  for (const auto& call : nl.faults.calls()) {
    EXPECT_TRUE(call.starts_with("links") || call.starts_with("routes") ||
                call.starts_with("addRoute"))
        << "otherVPNs changed the network: " << call;
  }
}

TEST(OtherVPNs, EmptyWithoutVpnsAndNoneWithoutARouteTable) {
  FakeNetlink nl;
  int eth = nl.addLink(link("eth0", ""));
  route(nl, "0.0.0.0/0", eth);
  auto names = otherVPNs(nl);
  ASSERT_TRUE(names);
  EXPECT_TRUE(names->empty());
  EXPECT_EQ(*json::dump(json::listOrNull(names)), "[]");

  // Interface lookups that fail pass over their routes.
  route(nl, "0.0.0.0/1", nl.addLink(link("wg0", "wireguard")));
  nl.faults.failOn("links", Error::make(Errc::System, "dump links"));
  ASSERT_TRUE(otherVPNs(nl));
  EXPECT_TRUE(otherVPNs(nl)->size() == 1u) << "the next lookup works again";

  nl.faults.failOn("routes", Error::make(Errc::System, "dump routes"));
  EXPECT_EQ(otherVPNs(nl), std::nullopt);
  EXPECT_EQ(*json::dump(json::listOrNull(std::optional<std::vector<std::string>>())), "null");
}

}  // namespace
}  // namespace tunnel
