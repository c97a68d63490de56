#pragma once

// The DNS block of a tunnel session: the Windows design's dynamic filtering
// session, here one nftables table of our own (family inet), added in one
// transaction over a netlink socket that the table belongs to
// (NFT_TABLE_F_OWNER), so that the kernel removes the table when the socket
// closes or the process dies. The socket is close-on-exec, so no child keeps
// the table alive.
//
// The table has two base chains, on the output and input hooks (what leaves
// and what arrives for the machine's own sockets; forwarded traffic is not
// touched), each in this order:
//   loopback accepted ("Allow loopback": local stub resolvers keep working;
//     what they send on goes out of another interface and is filtered there);
//   each exempt endpoint accepted over UDP on its port ("Allow tunnel endpoint");
//   DNS (UDP and TCP, remote port 53) to or from the allowed servers of a
//     family accepted ("Allow DNS outbound (IPv4)", ... inbound, IPv6), only
//     for a family that has allowed servers;
//   the rest of DNS dropped ("Block DNS outbound (IPv4)", ... inbound, IPv6).
// The quoted names are the rules' comments, as a listing shows them.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/ip.h"

namespace talvo::platform {

struct DnsBlockSpec {
  // The table's name; a caller that may run twice picks a fresh one each time.
  std::string table = "talvo";
  // Stored with the table, shown by listings.
  std::string comment;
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
  // failure nothing stays. The error's text names the message that the kernel
  // refused ("nftables: add rule "Block DNS inbound (IPv6)": ...").
  virtual Result<std::unique_ptr<OwnedTable>> applyDnsBlock(const DnsBlockSpec& spec) = 0;
};

Nftables& systemNftables();

}  // namespace talvo::platform
