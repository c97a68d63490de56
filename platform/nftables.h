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
//   the rest of DNS refused ("Block DNS outbound (IPv4)", ... inbound, IPv6):
//     an outgoing TCP connection is answered with a reset, so that it fails
//     at once instead of waiting out its time-out; everything else is
//     dropped (an outgoing UDP query then fails at once with EPERM; what
//     arrives gets no answer, which would itself be DNS to that server).
// The quoted names are the rules' comments, as a listing shows them.
//
// The DNS redirect, for a machine where no resolver service takes an
// interface's DNS servers: a table of the same kind with two nat chains.
// Output (before the filter chains) sends the machine's own IPv4 DNS (UDP
// and TCP, port 53) to one server, leaving alone loopback ("Keep loopback":
// a local stub resolver's own queries upstream are redirected when they
// leave), the exempt endpoints ("Keep tunnel endpoint") and DNS that already
// goes to one of the kept servers ("Keep the tunnel's DNS servers");
// "Redirect DNS (IPv4)" changes the destination. Postrouting gives
// redirected DNS that leaves through the tunnel's interface the tunnel's
// address as its source ("Tunnel address for redirected DNS"): a query first
// routed to the local network carries that network's address. IPv6 DNS is
// not redirected (the block refuses it).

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

struct DnsRedirectSpec {
  std::string table = "talvo_dns";
  std::string comment;
  // Where the machine's IPv4 DNS goes.
  IpAddr server;
  // DNS to these stays as it is (the tunnel's servers, server among them).
  std::vector<IpAddr> keep;
  // The tunnel's interface and its IPv4 address.
  int interface = 0;
  IpAddr source;
  std::vector<DnsBlockSpec::Endpoint> exempt;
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
  // The same for the DNS redirect.
  virtual Result<std::unique_ptr<OwnedTable>> applyDnsRedirect(const DnsRedirectSpec& spec) = 0;
};

Nftables& systemNftables();

}  // namespace talvo::platform
