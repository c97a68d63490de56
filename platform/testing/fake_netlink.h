#pragma once

// An in-memory network stack: links, their addresses and the main routing
// table, refusing what the kernel refuses (a route on a missing or down
// link, a second route with the same destination and metric, removing what
// is not there) with the kernel's errno, and reporting every change to its
// watches. Each call is recorded ("addRoute 0.0.0.0/1 dev 3 metric 0") and
// can be made to fail through faults; a failed call changes nothing.
//
// Route lookups (routeTo) go through the tables that the policy rules name,
// in order (the main table alone unless the test sets others): the longest
// prefix that holds the address, then the lowest metric; a table without
// one passes the lookup on to the next.
//
// Operations: links, addresses, routes, routeTo, setLinkUp, setMtu, ipv6Settings,
// setIpv6Settings, ipv6Enabled, addAddress, removeAddress, addRoute, removeRoute, watch.
// As in the kernel, a link has IPv6 settings while its MTU is at least
// 1280 (an IPv6 address cannot be added below it), and a change of the
// link's MTU sets its IPv6 MTU to match.

#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "platform/netlink.h"
#include "platform/testing/faults.h"

namespace talvo::platform::testing {

class FakeNetlink : public Netlink {
 public:
  Faults faults;

  // Set-up and inspection by the test; neither is recorded nor fails.
  // Adds a link (index 0 takes the next free one) and gives its index.
  int addLink(Link link);
  // The link goes away with its addresses and routes, as a device does.
  void removeLink(int index);
  // A change made elsewhere on the machine.
  void emit(NetEvent event);
  std::vector<Link> linkTable() const;
  std::vector<LinkAddress> addressTable() const;
  std::vector<Route> routeTable() const;
  // The tables that route lookups consult, in the order of their rules.
  void setRuleTables(std::vector<std::uint32_t> tables);
  // IPv6 turned off for a link, as disable_ipv6 does: no IPv6 address or
  // route is taken (EACCES).
  void setIpv6Off(int index, bool off);

  Result<std::vector<Link>> links() override;
  Result<std::vector<LinkAddress>> addresses(int family) override;
  Result<std::vector<Route>> routes(int family) override;
  Result<std::optional<Route>> routeTo(const IpAddr& dst) override;
  Error setLinkUp(int index, bool up) override;
  Error setMtu(int index, std::uint32_t mtu) override;
  Result<Ipv6LinkSettings> ipv6Settings(int index) override;
  Error setIpv6Settings(int index, const Ipv6LinkSettings& settings) override;
  Result<bool> ipv6Enabled(int index) override;
  Error addAddress(int index, const IpPrefix& prefix) override;
  Error removeAddress(int index, const IpPrefix& prefix) override;
  Error addRoute(const Route& route) override;
  Error removeRoute(const Route& route) override;
  Result<std::unique_ptr<NetWatch>> watch() override;

  // What a watch shares with the fake.
  struct WatchQueue {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<NetEvent> events;
    bool closed = false;
  };

 private:
  Link* findLink(int index);
  void emitLocked(NetEvent event);

  mutable std::mutex mu_;
  std::vector<Link> links_;
  std::vector<LinkAddress> addresses_;
  std::vector<Route> routes_;
  std::vector<std::uint32_t> ruleTables_{254};
  std::map<int, Ipv6LinkSettings> ipv6_;  // only links whose settings were written
  std::set<int> ipv6Off_;
  std::vector<std::weak_ptr<WatchQueue>> watches_;
  int nextIndex_ = 1;
};

}  // namespace talvo::platform::testing
