#pragma once

// The DNS block of a tunnel session: the Windows design's dynamic filtering
// session, here one nftables table of our own, added in one transaction
// over a netlink socket that the table belongs to, so that the kernel
// removes the table when the socket closes or the process dies.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/ip.h"

namespace talvo::platform {

struct DnsBlockSpec {
  std::string table = "talvo";
  // DNS (port 53, UDP and TCP, both directions) is allowed to and from these
  // and refused everywhere else; loopback stays open.
  std::vector<IpAddr> allowed;
  // Addresses and UDP ports that stay reachable whatever port they use (the
  // tunnel's own endpoint, even on port 53).
  struct Endpoint {
    IpAddr addr;
    std::uint16_t port = 0;
  };
  std::vector<Endpoint> exempt;
};

// Holds the table: destroying it removes the table (closing the owning
// socket), and so does the process ending.
class OwnedTable {
 public:
  virtual ~OwnedTable() = default;
};

class Nftables {
 public:
  virtual ~Nftables() = default;
  // Adds the table with its chains and rules in one transaction; on any
  // failure nothing stays.
  virtual Result<std::unique_ptr<OwnedTable>> applyDnsBlock(const DnsBlockSpec& spec) = 0;
};

Nftables& systemNftables();

}  // namespace talvo::platform
