/*
 * Builds a small network in a fake netlink for each case and checks which VPN names otherVPNs
 * reports for it. Links go in first, because a route refers to its link by the index that addLink
 * gives. Routes and the order of rule tables follow, then the lookup runs. The second test keeps
 * one fake network across several lookups and injects failures, to tell an empty answer from no
 * answer.
 */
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

// A link of a kind, up, and running unless said otherwise.
struct L {
  // Routes in a case refer to links by this name, so it must be unique within the case.
  std::string name;
  std::string kind;
  bool running = true;
};
// A route through the link of that name.
struct R {
  std::string dst;
  std::string dev;
  std::uint32_t metric = 0;
  // 254 is the main routing table on Linux.
  std::uint32_t table = 254;
};

struct Case {
  std::string what;
  std::vector<L> links;
  std::vector<R> routes;
  // Tables in the order in which rules consult them; a route in a table not listed here plays no
  // part.
  std::vector<std::uint32_t> rules = {254};
  std::vector<std::string> want;
};

TEST(OtherVPNs, NamesTheVpnThatTheRouteLookupChooses) {
  const L eth{"eth0", ""}, wg{"wg0", "wireguard"};
  const std::vector<Case> cases = {
      {"no VPN", {eth}, {{"0.0.0.0/0", "eth0", 100}}, {254}, {}},
      {"a policy-routed VPN: its default route in a table of its own behind a rule",
       {eth, wg},
       {{"0.0.0.0/0", "eth0", 100}, {"0.0.0.0/0", "wg0", 0, 51820}},
       {51820, 254},
       {"wg0"}},
      {"the same table without a rule to it",
       {eth, wg},
       {{"0.0.0.0/0", "eth0", 100}, {"0.0.0.0/0", "wg0", 0, 51820}},
       {254},
       {}},
      {"a default route that loses to the main one by its metric",
       {eth, wg},
       {{"0.0.0.0/0", "eth0", 100}, {"0.0.0.0/0", "wg0", 500}},
       {254},
       {}},
      {"a VPN that holds both halves",
       {eth, {"wg-office", "wireguard"}},
       {{"0.0.0.0/0", "eth0", 100}, {"0.0.0.0/1", "wg-office"}, {"128.0.0.0/1", "wg-office"}},
       {254},
       {"wg-office"}},
      {"two VPNs, a half each, sorted in byte order",
       {eth, {"sit1", "sit"}, {"Tunnel", "tun"}},
       {{"0.0.0.0/0", "eth0", 100}, {"0.0.0.0/1", "sit1"}, {"128.0.0.0/1", "Tunnel"}},
       {254},
       {"Tunnel", "sit1"}},
      {"a PPP link that holds the default route",
       {eth, {"ppp0", "ppp"}},
       {{"0.0.0.0/0", "eth0", 100}, {"0.0.0.0/0", "ppp0", 50}},
       {254},
       {"ppp0"}},
      {"the session's own adapter",
       {eth, {"talvo", "tun"}},
       {{"0.0.0.0/0", "eth0", 100}, {"0.0.0.0/1", "talvo"}, {"128.0.0.0/1", "talvo"}},
       {254},
       {}},
      {"a narrower route that happens to hold the probes",
       {eth, {"tun-corp", "tun"}},
       {{"0.0.0.0/0", "eth0", 100}, {"8.0.0.0/5", "tun-corp"}, {"144.0.0.0/4", "tun-corp"}},
       {254},
       {}},
      {"a tunnel without its carrier, and a link that is no VPN",
       {{"gre-down", "gre", false}, {"veth1", "veth"}},
       {{"0.0.0.0/1", "gre-down"}, {"128.0.0.0/1", "veth1"}},
       {254},
       {}},
      {"no route at all", {eth}, {}, {254}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeNetlink nl;
    std::map<std::string, int> index;
    for (const auto& l : c.links) {
      Link link;
      link.name = l.name;
      link.kind = l.kind;
      link.up = true;
      link.running = l.running;
      index[l.name] = nl.addLink(link);
    }
    for (const auto& r : c.routes) {
      Route route;
      route.dst = *IpPrefix::parse(r.dst);
      route.index = index.at(r.dev);
      route.metric = r.metric;
      route.table = r.table;
      // A fatal assertion returns from the whole test, so the cases after a failed one do not run.
      ASSERT_FALSE(nl.addRoute(route)) << r.dst;
    }
    nl.setRuleTables(c.rules);
    auto names = otherVPNs(nl);
    ASSERT_TRUE(names);
    EXPECT_EQ(*names, c.want);
    // The lookup must only read. addRoute is allowed because the setup above made those calls on
    // the same fake.
    for (const auto& call : nl.faults.calls()) {
      EXPECT_TRUE(call.starts_with("links") || call.starts_with("routeTo") ||
                  call.starts_with("addRoute"))
          << "otherVPNs changed the network: " << call;
    }
  }
}

TEST(OtherVPNs, EmptyWithoutVpnsAndNoneWhenTheLookupFails) {
  FakeNetlink nl;
  Link eth;
  eth.name = "eth0";
  eth.up = eth.running = true;
  Route def;
  def.dst = *IpPrefix::parse("0.0.0.0/0");
  def.index = nl.addLink(eth);
  ASSERT_FALSE(nl.addRoute(def));
  auto names = otherVPNs(nl);
  ASSERT_TRUE(names);
  EXPECT_TRUE(names->empty());
  EXPECT_EQ(*json::dump(json::listOrNull(names)), "[]");

  // Interface lookups that fail pass over their routes.
  Link wg;
  wg.name = "wg0";
  wg.kind = "wireguard";
  wg.up = wg.running = true;
  Route half;
  // One half is enough for wg0 to be named, as the last lookup of this block shows.
  half.dst = *IpPrefix::parse("0.0.0.0/1");
  half.index = nl.addLink(wg);
  ASSERT_FALSE(nl.addRoute(half));
  // The fault is used up by one call: the first lookup meets it and still gives an empty list, the
  // second finds wg0.
  nl.faults.failOn("links", Error::make(Errc::System, "dump links"));
  auto passed = otherVPNs(nl);
  ASSERT_TRUE(passed);
  EXPECT_TRUE(passed->empty());
  EXPECT_EQ(otherVPNs(nl), (std::vector<std::string>{"wg0"})) << "the next lookup works again";

  // Without a route answer nothing can be said about VPNs, so the result is nullopt and not an
  // empty list; in JSON that is null against [].
  nl.faults.failOn("routeTo", Error::make(Errc::System, "look up the route"));
  EXPECT_EQ(otherVPNs(nl), std::nullopt);
  EXPECT_EQ(*json::dump(json::listOrNull(std::optional<std::vector<std::string>>())), "null");
}

}  // namespace
}  // namespace tunnel
