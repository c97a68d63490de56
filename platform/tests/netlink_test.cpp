/*
 * Runs the same checks against two implementations of Netlink, the fake and the real kernel, so
 * that they have to agree. The scripts exercise, exerciseIpv6Off and exerciseWatch take a Netlink
 * and link indexes; the FakeNetlink tests pass links made with addLink, the NetlinkNamespace tests
 * veth links in a network namespace of their own. The scripts change state as they go, and
 * exerciseIpv6Off runs after exercise on the same two links. Further tests cover planned failures
 * and link removal in the fake, and multipath routes in the kernel.
 */
#include "platform/netlink.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <thread>

#include "platform/testing/fake_netlink.h"
#include "platform/tests/netns.h"

namespace talvo::platform {
namespace {

using namespace std::chrono_literals;
using testing::FakeNetlink;

IpPrefix prefix(const char* text) { return IpPrefix::parse(text).value(); }
IpAddr ip(const char* text) { return IpAddr::parse(text).value(); }

// Items are compared with ==, so a caller must fill in what the listing reports, such as metric
// 1024 for an IPv6 route that was added with 0.
template <class T>
bool has(const std::vector<T>& list, const T& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

// A failed listing and an unknown name both give nullopt.
std::optional<Link> linkNamed(Netlink& nl, const std::string& name) {
  auto links = nl.links();
  if (!links) return std::nullopt;
  for (const auto& l : *links)
    if (l.name == name) return l;
  return std::nullopt;
}

// Waits up to a few seconds for an event of kind `want`, passing others.
bool sees(NetWatch& w, NetEvent want) {
  // Events read here are used up, so callers must ask for kinds in the order they made the
  // changes. The last wait may begin just before the end, which makes about 5.5 seconds the
  // longest run.
  const auto end = std::chrono::steady_clock::now() + 5s;
  while (std::chrono::steady_clock::now() < end) {
    auto e = w.next(500ms);
    if (e && *e == want) return true;
  }
  return false;
}

// What both the kernel and the fake must do with two links of ours: the
// same script runs against each, so that the fake stays true to the kernel
// for everything the failure tables lean on.
void exercise(Netlink& nl, int a, int b) {
  // A call that changes something returns an Error that tests true on failure, so ASSERT_FALSE
  // means it worked. A failed ASSERT leaves only this function; the calling test goes on.
  ASSERT_FALSE(nl.setMtu(a, 1400));
  ASSERT_FALSE(nl.setLinkUp(a, true));
  auto links = nl.links();
  ASSERT_TRUE(links) << links.error().text;
  auto la = std::find_if(links->begin(), links->end(), [&](const Link& l) { return l.index == a; });
  ASSERT_NE(la, links->end());
  EXPECT_EQ(la->mtu, 1400u);
  EXPECT_TRUE(la->up);

  // IPv6 settings: a fresh link takes router advertisements; what is
  // written reads back; the IPv6 MTU stays between 1280 and the link's and
  // follows a change of the link's MTU.
  auto fresh = nl.ipv6Settings(a);
  ASSERT_TRUE(fresh) << fresh.error().text;
  EXPECT_TRUE(fresh->acceptRouterAdvertisements);
  // Not a default: it follows the link MTU of 1400 set above.
  EXPECT_EQ(fresh->mtu, 1400u);
  ASSERT_FALSE(nl.setIpv6Settings(a, {false, 0, 1280}));
  auto written = nl.ipv6Settings(a);
  ASSERT_TRUE(written) << written.error().text;
  EXPECT_EQ(*written, (Ipv6LinkSettings{false, 0, 1280}));
  // One below the IPv6 minimum of 1280, and one above the link's 1400.
  for (std::uint32_t mtu : {1279u, 1401u}) {
    EXPECT_EQ(nl.setIpv6Settings(a, {false, 0, mtu}).code, Errc::Invalid) << mtu;
  }
  ASSERT_FALSE(nl.setMtu(a, 1450));
  written = nl.ipv6Settings(a);
  ASSERT_TRUE(written) << written.error().text;
  // The 1280 written earlier is gone: raising the link to 1450 raised the IPv6 MTU with it, while
  // the other two settings stayed.
  EXPECT_EQ(*written, (Ipv6LinkSettings{false, 0, 1450}));
  EXPECT_EQ(nl.ipv6Settings(99999).error().code, Errc::NotFound);
  EXPECT_EQ(nl.setIpv6Settings(99999, {false, 0, 1280}).code, Errc::NotFound);
  ASSERT_FALSE(nl.setMtu(a, 1400));

  // Addresses of both families; the same one twice is Exists.
  ASSERT_FALSE(nl.addAddress(a, prefix("10.77.0.1/24")));
  ASSERT_FALSE(nl.addAddress(a, prefix("fd77::1/64")));
  EXPECT_EQ(nl.addAddress(a, prefix("10.77.0.1/24")).code, Errc::Exists);
  auto v4 = nl.addresses(AF_INET);
  auto v6 = nl.addresses(AF_INET6);
  ASSERT_TRUE(v4 && v6);
  EXPECT_TRUE(has(*v4, LinkAddress{a, prefix("10.77.0.1/24")}));
  // Each listing holds its own family only, so the IPv6 address must be missing here.
  EXPECT_FALSE(has(*v4, LinkAddress{a, prefix("fd77::1/64")}));
  EXPECT_TRUE(has(*v6, LinkAddress{a, prefix("fd77::1/64")}));

  // Routes: on the link, through a gateway, and IPv6 (metric 0 is the
  // kernel's 1024 there).
  const Route onLink{prefix("0.0.0.0/1"), std::nullopt, a, 0, 254};
  const Route viaGateway{prefix("10.79.0.0/16"), ip("10.77.0.2"), a, 5, 254};
  const Route six{prefix("fd78::/64"), std::nullopt, a, 0, 254};
  ASSERT_FALSE(nl.addRoute(onLink));
  ASSERT_FALSE(nl.addRoute(viaGateway));
  ASSERT_FALSE(nl.addRoute(six));
  Error again = nl.addRoute(onLink);
  EXPECT_EQ(again.code, Errc::Exists);
  // The error keeps the raw errno beside the general code, and its text names the operation, the
  // link index and the metric.
  EXPECT_EQ(again.sys, EEXIST);
  EXPECT_EQ(again.text, "add route 0.0.0.0/1 dev " + std::to_string(a) + " metric 0: File exists");
  auto r4 = nl.routes(AF_INET);
  auto r6 = nl.routes(AF_INET6);
  ASSERT_TRUE(r4 && r6);
  EXPECT_TRUE(has(*r4, onLink));
  EXPECT_TRUE(has(*r4, viaGateway));
  // The route was added with metric 0 but is listed with 1024, so the copy is adjusted before
  // comparing.
  Route stored6 = six;
  stored6.metric = 1024;
  EXPECT_TRUE(has(*r6, stored6));
  EXPECT_FALSE(has(*r4, stored6));

  // A route with an MTU of its own reads back with it.
  Route small{prefix("10.83.0.0/16"), std::nullopt, a, 0, 254};
  small.mtu = 1200;
  ASSERT_FALSE(nl.addRoute(small));
  r4 = nl.routes(AF_INET);
  ASSERT_TRUE(r4);
  EXPECT_TRUE(has(*r4, small));
  ASSERT_FALSE(nl.removeRoute(small));

  // Lookups: the longest prefix that holds the address, as its table holds
  // it, with the hop chosen; none where no route leads.
  auto viaLookup = nl.routeTo(ip("10.79.1.1"));
  // Three outcomes are possible: a failed lookup, a lookup that found no route, and a route. Hence
  // one check for the result and one for what it holds.
  ASSERT_TRUE(viaLookup) << viaLookup.error().text;
  ASSERT_TRUE(*viaLookup);
  EXPECT_EQ(**viaLookup, viaGateway) << (*viaLookup)->text();
  auto halfLookup = nl.routeTo(ip("9.9.9.9"));
  ASSERT_TRUE(halfLookup) << halfLookup.error().text;
  ASSERT_TRUE(*halfLookup);
  EXPECT_EQ(**halfLookup, onLink) << (*halfLookup)->text();
  auto none = nl.routeTo(ip("149.112.112.112"));
  ASSERT_TRUE(none) << none.error().text;
  EXPECT_FALSE(*none);

  // What the kernel refuses.
  EXPECT_EQ(nl.addRoute({prefix("10.80.0.0/16"), std::nullopt, b, 0, 254}).sys, ENETDOWN)
      << "a route on a link that is down";
  EXPECT_EQ(nl.addRoute({prefix("10.81.0.0/16"), std::nullopt, 99999, 0, 254}).code,
            Errc::NotFound);
  EXPECT_EQ(nl.setMtu(a, 10).code, Errc::Invalid);
  EXPECT_EQ(nl.setLinkUp(99999, true).code, Errc::NotFound);
  EXPECT_EQ(nl.addAddress(99999, prefix("10.82.0.1/24")).code, Errc::NotFound);
  // The same destination and metric on another link is taken too: a route
  // is never replaced.
  ASSERT_FALSE(nl.setLinkUp(b, true));
  EXPECT_EQ(nl.addRoute({prefix("0.0.0.0/1"), std::nullopt, b, 0, 254}).code, Errc::Exists);
  EXPECT_EQ(nl.addRoute({prefix("fd78::/64"), std::nullopt, b, 0, 254}).code, Errc::Exists);
  ASSERT_FALSE(nl.addRoute({prefix("0.0.0.0/1"), std::nullopt, b, 7, 254}))
      << "another metric is another route";
  // Metric 0 in a removal matches any metric, so this takes away the route added with 7. The one
  // on link a stays, as the link differs, and is removed by its own call below.
  ASSERT_FALSE(nl.removeRoute({prefix("0.0.0.0/1"), std::nullopt, b, 0, 254}));

  // Removing; a second time there is nothing to remove.
  ASSERT_FALSE(nl.removeRoute(onLink));
  // The gateway route goes while its address is still on the link, so this removal has something
  // to find.
  ASSERT_FALSE(nl.removeRoute(viaGateway));
  ASSERT_FALSE(nl.removeRoute(six));
  EXPECT_EQ(nl.removeRoute(onLink).code, Errc::NotFound);
  r4 = nl.routes(AF_INET);
  ASSERT_TRUE(r4);
  EXPECT_FALSE(has(*r4, onLink));
  EXPECT_FALSE(has(*r4, viaGateway));
  ASSERT_FALSE(nl.removeAddress(a, prefix("10.77.0.1/24")));
  EXPECT_EQ(nl.removeAddress(a, prefix("10.77.0.1/24")).code, Errc::NotFound);
  v4 = nl.addresses(AF_INET);
  ASSERT_TRUE(v4);
  EXPECT_FALSE(has(*v4, LinkAddress{a, prefix("10.77.0.1/24")}));
}

// The watch reports each kind of change and can be ended from elsewhere.
// IPv6 turned off for link b (`turnOff`, as disable_ipv6 does): it says so,
// and takes no IPv6 address or route, while a keeps IPv6.
void exerciseIpv6Off(Netlink& nl, int a, int b, const std::function<void()>& turnOff) {
  auto on = nl.ipv6Enabled(a);
  ASSERT_TRUE(on) << on.error().text;
  EXPECT_TRUE(*on);
  EXPECT_EQ(nl.ipv6Enabled(99999).error().code, Errc::NotFound);
  // How IPv6 is turned off depends on the implementation: the fake has a switch of its own, the
  // kernel test writes the setting under /proc.
  turnOff();
  auto off = nl.ipv6Enabled(b);
  ASSERT_TRUE(off) << off.error().text;
  EXPECT_FALSE(*off);
  on = nl.ipv6Enabled(a);
  ASSERT_TRUE(on) << on.error().text;
  EXPECT_TRUE(*on) << "the other link keeps IPv6";
  EXPECT_EQ(nl.addAddress(b, prefix("fd79::1/128")).sys, EACCES);
  // The link is brought up first, since a route on a link that is down fails with ENETDOWN and
  // would hide the EACCES expected next.
  ASSERT_FALSE(nl.setLinkUp(b, true));
  EXPECT_EQ(nl.addRoute({prefix("fd7a::/64"), std::nullopt, b, 0, 254}).sys, EACCES);
  EXPECT_FALSE(nl.addAddress(b, prefix("10.80.0.1/32"))) << "IPv4 stays";
}

void exerciseWatch(Netlink& nl, int a) {
  // The watch is opened before the first change, so that no event is missed.
  auto watch = nl.watch();
  ASSERT_TRUE(watch) << watch.error().text;
  NetWatch& w = **watch;
  ASSERT_FALSE(nl.setMtu(a, 1300));
  EXPECT_TRUE(sees(w, NetEvent::Link));
  // A route cannot be added on a link that is down. The Link event this causes is passed over by
  // the next sees.
  ASSERT_FALSE(nl.setLinkUp(a, true));
  ASSERT_FALSE(nl.addAddress(a, prefix("10.90.0.1/24")));
  EXPECT_TRUE(sees(w, NetEvent::Address));
  ASSERT_FALSE(nl.addRoute({prefix("10.91.0.0/16"), std::nullopt, a, 0, 254}));
  EXPECT_TRUE(sees(w, NetEvent::Route));

  // Empties what is already queued, without waiting, before the timed part.
  while (w.next(0ms)) {
  }
  // The pause lets this thread get into its wait first, so that close has to wake a call that is
  // already blocked.
  std::thread closer([&] {
    std::this_thread::sleep_for(50ms);
    w.close();
  });
  const auto t0 = std::chrono::steady_clock::now();
  // The kernel may still report late consequences of the set-up (the
  // link's own IPv6 routes) before the close; only the close ends the wait.
  while (w.next(60s)) {
  }
  closer.join();
  // A next that did not notice the close would sit out its 60 seconds, twice the time allowed
  // here.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 30s) << "close ended the wait";
  ASSERT_FALSE(nl.setMtu(a, 1280));
  // The MTU change above would have been reported by an open watch.
  EXPECT_FALSE(w.next(100ms)) << "nothing more once closed";
}

TEST(FakeNetlink, BehavesAsTheKernelDoes) {
  FakeNetlink nl;
  int a = nl.addLink({0, "v0", false, false, false, false, "veth", 1500});
  int b = nl.addLink({0, "v1", false, false, false, false, "veth", 1500});
  exercise(nl, a, b);
  // Only b is turned off; the script checks that a still has IPv6.
  exerciseIpv6Off(nl, a, b, [&] { nl.setIpv6Off(b, true); });
}

TEST(FakeNetlink, WatchReportsChangesAndCloses) {
  FakeNetlink nl;
  int a = nl.addLink({0, "v0", false, false, false, false, "veth", 1500});
  exerciseWatch(nl, a);
}

TEST(FakeNetlink, APlannedFailureChangesNothingAndIsRecorded) {
  FakeNetlink nl;
  int a = nl.addLink({0, "talvo", true, true, false, true, "tun", 1280});
  // The last argument picks which call fails: here the second addRoute, with the first and third
  // going through.
  nl.faults.failOn("addRoute", Error::fromErrno(EEXIST, "add route"), 2);
  auto watch = nl.watch();
  ASSERT_TRUE(watch);
  const Route first{prefix("0.0.0.0/1"), std::nullopt, a, 0, 254};
  const Route second{prefix("128.0.0.0/1"), std::nullopt, a, 0, 254};
  ASSERT_FALSE(nl.addRoute(first));
  // No waiting is needed, as the fake has queued the event by the time addRoute returns.
  EXPECT_EQ((*watch)->next(0ms), NetEvent::Route);
  Error e = nl.addRoute(second);
  EXPECT_EQ(e.code, Errc::Exists);
  EXPECT_EQ((*watch)->next(0ms), std::nullopt) << "a failed call reports no change";
  EXPECT_EQ(nl.routeTable(), std::vector<Route>{first});
  ASSERT_FALSE(nl.addRoute(second)) << "only the second call was planned to fail";
  EXPECT_EQ(nl.routeTable(), (std::vector<Route>{first, second}));
  const std::string dev = " dev " + std::to_string(a) + " metric 0";
  // Failed calls are recorded too, so the second route appears twice: once refused, once accepted.
  // Reading the watch or routeTable leaves no entry.
  EXPECT_EQ(nl.faults.calls(),
            (std::vector<std::string>{"watch", "addRoute 0.0.0.0/1" + dev,
                                      "addRoute 128.0.0.0/1" + dev, "addRoute 128.0.0.0/1" + dev}));

  // With 0 the failure applies to each call until clearFailures, hence the two checks.
  nl.faults.failOn("links", Error::make(Errc::Busy, "queue full"), 0);
  EXPECT_EQ(nl.links().error().code, Errc::Busy);
  EXPECT_EQ(nl.links().error().code, Errc::Busy);
  nl.faults.clearFailures();
  EXPECT_TRUE(nl.links());
}

TEST(FakeNetlink, ALinkThatGoesAwayTakesItsAddressesAndRoutes) {
  FakeNetlink nl;
  int keep = nl.addLink({0, "eth0", true, true, false, false, "veth", 1500});
  int gone = nl.addLink({0, "talvo", true, true, false, true, "tun", 1280});
  ASSERT_FALSE(nl.addAddress(gone, prefix("10.66.0.2/32")));
  // The link that stays also gets an address and a route, so that removing too much would show.
  ASSERT_FALSE(nl.addAddress(keep, prefix("192.168.1.5/24")));
  ASSERT_FALSE(nl.addRoute({prefix("0.0.0.0/1"), std::nullopt, gone, 0, 254}));
  ASSERT_FALSE(nl.addRoute({prefix("0.0.0.0/0"), ip("192.168.1.1"), keep, 100, 254}));
  nl.removeLink(gone);
  ASSERT_EQ(nl.linkTable().size(), 1u);
  EXPECT_EQ(nl.addressTable(), (std::vector<LinkAddress>{{keep, prefix("192.168.1.5/24")}}));
  ASSERT_EQ(nl.routeTable().size(), 1u);
  EXPECT_EQ(nl.routeTable()[0].index, keep);
}

TEST(NetlinkNamespace, BehavesAsTheFakeDoes) {
  testing::Netns ns;
  if (!ns.skip.empty()) GTEST_SKIP() << ns.skip;
  ASSERT_TRUE(ns.ip({"link", "add", "v0", "type", "veth", "peer", "name", "v1"}));
  // A network namespace belongs to a thread, so the checks run on the one that ns.run moves
  // inside. A failed ASSERT in the lambda ends just the lambda.
  ns.run([&] {
    Netlink& nl = systemNetlink();
    auto a = linkNamed(nl, "v0");
    auto b = linkNamed(nl, "v1");
    auto lo = linkNamed(nl, "lo");
    ASSERT_TRUE(a && b && lo);
    EXPECT_EQ(a->kind, "veth");
    EXPECT_EQ(a->mtu, 1500u);
    // A new veth link starts down; exercise relies on this for its ENETDOWN check on b.
    EXPECT_FALSE(a->up);
    EXPECT_TRUE(lo->loopback);
    exercise(nl, a->index, b->index);
    // The path is resolved in the namespace of the thread that opens it, so this reaches the
    // test's v1. The stream closes at the end of the statement, which writes the value out.
    exerciseIpv6Off(nl, a->index, b->index,
                    [] { std::ofstream("/proc/sys/net/ipv6/conf/v1/disable_ipv6") << "1\n"; });
  });
}

TEST(NetlinkNamespace, WatchReportsChangesAndCloses) {
  testing::Netns ns;
  if (!ns.skip.empty()) GTEST_SKIP() << ns.skip;
  ASSERT_TRUE(ns.ip({"link", "add", "v0", "type", "veth", "peer", "name", "v1"}));
  ns.run([&] {
    Netlink& nl = systemNetlink();
    auto a = linkNamed(nl, "v0");
    ASSERT_TRUE(a);
    exerciseWatch(nl, a->index);
  });
}

TEST(NetlinkNamespace, AMultipathRouteIsListedPerNextHop) {
  testing::Netns ns;
  if (!ns.skip.empty()) GTEST_SKIP() << ns.skip;
  ASSERT_TRUE(ns.ip({"link", "add", "v0", "type", "veth", "peer", "name", "v1"}));
  ASSERT_TRUE(ns.ip({"link", "add", "w0", "type", "veth", "peer", "name", "w1"}));
  // A veth end has a carrier only while its peer is up, so all four ends are raised.
  for (const char* l : {"v0", "v1", "w0", "w1"}) ASSERT_TRUE(ns.ip({"link", "set", l, "up"}));
  // These addresses make both gateways directly reachable, which the route below requires.
  ASSERT_TRUE(ns.ip({"addr", "add", "10.60.0.1/24", "dev", "v0"}));
  ASSERT_TRUE(ns.ip({"addr", "add", "10.61.0.1/24", "dev", "w0"}));
  ASSERT_TRUE(ns.ip({"route", "add", "10.62.0.0/16", "nexthop", "via", "10.60.0.2", "dev", "v0",
                     "nexthop", "via", "10.61.0.2", "dev", "w0"}));
  ns.run([&] {
    Netlink& nl = systemNetlink();
    auto v0 = linkNamed(nl, "v0");
    auto w0 = linkNamed(nl, "w0");
    ASSERT_TRUE(v0 && w0);
    auto routes = nl.routes(AF_INET);
    ASSERT_TRUE(routes) << routes.error().text;
    // The kernel holds one route with two hops; routes gives one entry for each, with its own
    // gateway and link and the same destination.
    EXPECT_TRUE(has(*routes, Route{prefix("10.62.0.0/16"), ip("10.60.0.2"), v0->index, 0, 254}));
    EXPECT_TRUE(has(*routes, Route{prefix("10.62.0.0/16"), ip("10.61.0.2"), w0->index, 0, 254}));
  });
}

}  // namespace
}  // namespace talvo::platform
