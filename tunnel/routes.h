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

// A prefix of the platform layer. Every prefix that the functions below give
// is masked: the bits beyond the length are zero. An IPv4-mapped IPv6
// address is IPv6, as it is for parseAddr.
using Prefix = talvo::platform::IpPrefix;

// The prefixes that cover exactly the addresses of base that lie in none of
// the excluded prefixes of base's family, sorted by address (as unsigned
// numbers) and, for equal addresses, shorter first. Exclusions of the other
// family are skipped; each exclusion acts as its masked form.
std::vector<Prefix> splitExcluding(const Prefix& base, const std::vector<Prefix>& excluded);

// The prefixes that cover p without e (same family), in ascending address
// order: p itself when they share no address, nothing when p lies inside e.
std::vector<Prefix> subtract(const Prefix& p, const Prefix& e);

// The two halves of p (shorter than its family's full length): p's address
// with length + 1, and the same with the bit at position p.bits (0 is the
// most significant) set.
std::pair<Prefix, Prefix> halves(const Prefix& p);

// Whether a lies in p (and is of its family).
bool contains(const Prefix& p, const IpAddr& a);

}  // namespace tunnel
