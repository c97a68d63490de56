#pragma once

// Network interfaces, addresses and routes, and their change events: IP
// Helper on Windows, rtnetlink (libmnl) here. Every call is one request and
// its acknowledgement; a call that the kernel refuses gives its errno.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/ip.h"

namespace talvo::platform {

struct Link {
  int index = 0;
  std::string name;
  bool up = false;       // administratively up
  bool running = false;  // carrier / operational
  bool loopback = false;
  bool pointToPoint = false;
  std::string kind;  // "tun", "wireguard", "veth", ... ("" when the kernel says none)
  std::uint32_t mtu = 0;
};

struct LinkAddress {
  int index = 0;
  IpPrefix prefix;
  bool operator==(const LinkAddress&) const = default;
};

struct Route {
  IpPrefix dst;  // 0.0.0.0/0 for a default route
  std::optional<IpAddr> gateway;
  int index = 0;  // outgoing interface
  std::uint32_t metric = 0;
  std::uint32_t table = 254;  // main
  // The largest packet that the route takes (its mtu metric); 0: the link's.
  std::uint32_t mtu = 0;
  bool operator==(const Route&) const = default;
  // "10.0.0.0/8 via 192.0.2.1 dev 7 metric 0", with " table N" off the main
  // table and " mtu N" when it has one.
  std::string text() const;
};

// The IPv6 settings that the kernel keeps per interface beside the link's
// attributes (net.ipv6.conf.<name>): whether the link takes router
// advertisements (and so sends router solicitations), how many duplicate
// address probes it sends, and its IPv6 MTU (1280 up to the link's MTU).
struct Ipv6LinkSettings {
  bool acceptRouterAdvertisements = true;
  std::uint32_t dadTransmits = 1;
  std::uint32_t mtu = 0;
  bool operator==(const Ipv6LinkSettings&) const = default;
};

// What a watch reports: something of this kind changed.
enum class NetEvent { Link, Address, Route };

class NetWatch {
 public:
  virtual ~NetWatch() = default;
  // Waits up to timeout for the next change; none on time-out. Events that
  // arrive together may be reported as one.
  virtual std::optional<NetEvent> next(std::chrono::milliseconds timeout) = 0;
  // Ends a waiting next() from another thread; later calls give none at once.
  virtual void close() = 0;
};

class Netlink {
 public:
  virtual ~Netlink() = default;

  virtual Result<std::vector<Link>> links() = 0;
  virtual Result<std::vector<LinkAddress>> addresses(
      int family) = 0;  // AF_INET, AF_INET6 or AF_UNSPEC
  // The unicast routes of the main table; a multipath route once per hop.
  virtual Result<std::vector<Route>> routes(int family) = 0;
  // The route that the kernel chooses now for a packet from this machine
  // (this process's user, no mark) to dst, through every policy rule and
  // table; nothing is sent. The route as its table holds it (destination
  // prefix, table, metric) with the hop chosen (interface, gateway); none
  // when no route leads there (no route, or an unreachable, prohibit or
  // blackhole one).
  virtual Result<std::optional<Route>> routeTo(const IpAddr& dst) = 0;

  virtual Error setLinkUp(int index, bool up) = 0;
  virtual Error setMtu(int index, std::uint32_t mtu) = 0;
  // NotFound for a link without IPv6 (none yet, or an MTU under 1280).
  virtual Result<Ipv6LinkSettings> ipv6Settings(int index) = 0;
  virtual Error setIpv6Settings(int index, const Ipv6LinkSettings& settings) = 0;
  // Whether the link has IPv6: false where the machine has none at all, or
  // where it is turned off for the link (net.ipv6.conf.<name>.disable_ipv6,
  // which `all` and `default` set for the links made after them).
  virtual Result<bool> ipv6Enabled(int index) = 0;
  // Exists when the link has the address already; an IPv6 address is
  // usable at once (no duplicate detection).
  virtual Error addAddress(int index, const IpPrefix& prefix) = 0;
  virtual Error removeAddress(int index, const IpPrefix& prefix) = 0;
  // Adds a route, never replacing one: Exists when a route with the same
  // destination, table and metric is there, on whatever interface (an
  // IPv6 metric 0 is stored as 1024).
  virtual Error addRoute(const Route& route) = 0;
  // Removes the first matching route; an interface, gateway or metric left
  // out (0 or none) matches any. NotFound when there is none.
  virtual Error removeRoute(const Route& route) = 0;

  // Reports link, address and route changes from now on.
  virtual Result<std::unique_ptr<NetWatch>> watch() = 0;
};

// The real one, over a fresh rtnetlink socket per call.
Netlink& systemNetlink();

}  // namespace talvo::platform
