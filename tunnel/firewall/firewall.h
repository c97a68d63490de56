#pragma once

// The DNS block of a tunnel session: while the tunnel is up, DNS may leave
// the machine only towards the tunnel's DNS servers. It is one nftables
// table of the service's own, added in one transaction and owned by the
// service's netlink socket, so that the kernel removes it when the block is
// closed or the service dies, however it dies. Loopback stays open (a local
// stub resolver's own queries go out of another interface and are filtered
// there), and the tunnel's endpoint stays reachable over UDP even on port 53.

#include <memory>
#include <mutex>
#include <vector>

#include "platform/error.h"
#include "platform/nftables.h"
#include "tunnel/netaddr.h"
#include "tunnel/result.h"

namespace tunnel::firewall {

inline constexpr const char* kAlreadyEnabled = "The firewall has already been enabled";
inline constexpr const char* kNoServers = "no DNS servers";

// One block and the handle that keeps it (at most one at a time).
class DnsBlock {
 public:
  explicit DnsBlock(talvo::platform::Nftables& nft);
  // Closes the block, if one is held.
  ~DnsBlock();
  DnsBlock(const DnsBlock&) = delete;
  DnsBlock& operator=(const DnsBlock&) = delete;

  // Blocks DNS (port 53, UDP and TCP, both directions, IPv4 and IPv6) except
  // to and from `servers`; `exempt` are the tunnel's endpoints, reachable
  // over UDP whatever their port. Fails when a block is already held, when
  // the list is empty, or with "Firewall error at <file>:<line>: ..." when
  // the system refuses; a failure leaves nothing behind.
  MaybeError EnableDNSBlock(const std::vector<IpAddr>& servers,
                            const std::vector<AddrPort>& exempt = {});
  // Removes the block (the teardown's part); nothing when none is held.
  void Close();
  bool Active() const;

 private:
  talvo::platform::Nftables& nft_;
  mutable std::mutex mu_;
  std::unique_ptr<talvo::platform::OwnedTable> handle_;
};

// The service process's one block, over the system's nftables.
DnsBlock& processBlock();
inline MaybeError EnableDNSBlock(const std::vector<IpAddr>& servers,
                                 const std::vector<AddrPort>& exempt = {}) {
  return processBlock().EnableDNSBlock(servers, exempt);
}
inline void DisableDNSBlock() { processBlock().Close(); }

// A system error with the place where it arose: "Firewall error at
// tunnel/firewall/firewall.cpp:52: <its text>". Errors of our own are not
// wrapped (wrapErr of a service Error gives it back unchanged), so an error
// is wrapped once, where it arose.
// The place is the caller's (GCC and clang fill these defaults in where the
// call is written; clang 14 has no std::source_location).
Error wrapErr(const talvo::platform::Error& e, const char* file = __builtin_FILE(),
              unsigned line = __builtin_LINE());
inline Error wrapErr(Error e) { return e; }

}  // namespace tunnel::firewall
