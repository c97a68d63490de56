#pragma once

// The routes of a session that sends a whole address family through the
// tunnel except a few prefixes (the server's address, the start request's
// exclusions): a route cannot leave addresses out of its range, so the
// session installs the smallest set of prefixes that covers the family minus
// the exclusions.

#include <string>
#include <vector>

#include "platform/ip.h"
#include "tunnel/netaddr.h"

namespace tunnel {

// An address and a length (0 to 32 for IPv4, 0 to 128 for IPv6). Every
// prefix that the functions below give is masked: the bits beyond the length
// are zero. An IPv4-mapped IPv6 address is IPv6, as it is for parseAddr.
struct Prefix {
  IpAddr addr;
  int bits = 0;

  // The family's full length: 32 or 128.
  int maxBits() const { return addr.v6 ? 128 : 32; }
  // The same prefix with the bits beyond the length cleared (and no zone).
  Prefix masked() const;
  // "10.0.0.0/8", "::/1".
  std::string str() const;
  // What a route of the platform layer takes, and back.
  talvo::platform::IpPrefix toPlatform() const;
  static Prefix fromPlatform(const talvo::platform::IpPrefix& p);
  bool operator==(const Prefix&) const = default;
};

// The prefixes that cover exactly the addresses of base that lie in none of
// the excluded prefixes of base's family, sorted by address (as unsigned
// numbers) and, for equal addresses, shorter first. Exclusions of the other
// family are skipped; each exclusion acts as its masked form.
std::vector<Prefix> splitExcluding(const Prefix& base, const std::vector<Prefix>& excluded);
// The same over the platform layer's prefixes, as routes are installed.
std::vector<talvo::platform::IpPrefix> splitExcluding(
    const talvo::platform::IpPrefix& base, const std::vector<talvo::platform::IpPrefix>& excluded);

// The prefixes that cover p without e (same family), in ascending address
// order: p itself when they share no address, nothing when p lies inside e.
std::vector<Prefix> subtract(const Prefix& p, const Prefix& e);

// The two halves of p (shorter than its family's full length): p's address
// with length + 1, and the same with the bit at position p.bits (0 is the
// most significant) set.
std::pair<Prefix, Prefix> halves(const Prefix& p);
// The same over the platform layer's prefixes.
std::pair<talvo::platform::IpPrefix, talvo::platform::IpPrefix> halves(
    const talvo::platform::IpPrefix& p);

// Whether a lies in p (and is of its family).
bool contains(const talvo::platform::IpPrefix& p, const talvo::platform::IpAddr& a);

}  // namespace tunnel
