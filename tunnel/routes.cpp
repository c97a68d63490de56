#include "tunnel/routes.h"

#include <sys/socket.h>

#include <algorithm>
#include <cassert>

namespace tunnel {
namespace {

int familyBytes(const Prefix& p) { return p.addr.v6 ? 16 : 4; }

// Whether every address of the longer prefix lies in the shorter one, that
// is, whether the two share an address at all (prefixes either nest or are
// disjoint). Both are masked and of one family.
bool overlap(const Prefix& a, const Prefix& b) {
  const int bits = std::min(a.bits, b.bits);
  const int whole = bits / 8;
  for (int i = 0; i < whole; ++i) {
    if (a.addr.bytes[i] != b.addr.bytes[i]) return false;
  }
  const int rest = bits % 8;
  if (rest == 0) return true;
  const auto mask = static_cast<std::uint8_t>(0xFF << (8 - rest));
  return (a.addr.bytes[whole] & mask) == (b.addr.bytes[whole] & mask);
}

bool before(const Prefix& a, const Prefix& b) {
  const int n = familyBytes(a);
  auto ab = a.addr.bytes.begin(), bb = b.addr.bytes.begin();
  if (!std::equal(ab, ab + n, bb)) return std::lexicographical_compare(ab, ab + n, bb, bb + n);
  return a.bits < b.bits;
}

}  // namespace

Prefix Prefix::masked() const {
  Prefix m;
  m.addr.v6 = addr.v6;
  m.bits = std::clamp(bits, 0, maxBits());
  const int whole = m.bits / 8;
  std::copy(addr.bytes.begin(), addr.bytes.begin() + whole, m.addr.bytes.begin());
  if (const int rest = m.bits % 8; rest != 0)
    m.addr.bytes[whole] = static_cast<std::uint8_t>(addr.bytes[whole] & (0xFF << (8 - rest)));
  return m;
}

std::string Prefix::str() const { return addr.str() + "/" + std::to_string(bits); }

talvo::platform::IpPrefix Prefix::toPlatform() const { return {tunnel::toPlatform(addr), bits}; }

Prefix Prefix::fromPlatform(const talvo::platform::IpPrefix& p) {
  Prefix out;
  out.addr.v6 = p.addr.family == AF_INET6;
  std::copy(p.addr.bytes.begin(), p.addr.bytes.begin() + familyBytes(out), out.addr.bytes.begin());
  out.bits = p.bits;
  return out;
}

std::pair<Prefix, Prefix> halves(const Prefix& p) {
  assert(p.bits < p.maxBits());
  if (p.bits >= p.maxBits()) return {p, p};  // a single address has no halves
  Prefix lower = p;
  lower.bits = p.bits + 1;
  Prefix upper = lower;
  upper.addr.bytes[p.bits / 8] |= static_cast<std::uint8_t>(0x80 >> (p.bits % 8));
  return {lower, upper};
}

std::pair<talvo::platform::IpPrefix, talvo::platform::IpPrefix> halves(
    const talvo::platform::IpPrefix& p) {
  auto [lower, upper] = halves(Prefix::fromPlatform(p));
  return {lower.toPlatform(), upper.toPlatform()};
}

bool contains(const talvo::platform::IpPrefix& p, const talvo::platform::IpAddr& a) {
  if (p.addr.family != a.family) return false;
  const Prefix host = Prefix::fromPlatform({a, a.family == AF_INET6 ? 128 : 32});
  return overlap(Prefix::fromPlatform(p), host);
}

std::vector<Prefix> subtract(const Prefix& p, const Prefix& e) {
  if (!overlap(p, e)) return {p};
  if (p.bits >= e.bits) return {};
  // p strictly contains e: keep the half without e whole, split the other.
  // The recursion goes at most e.bits - p.bits deep.
  auto [lower, upper] = halves(p);
  std::vector<Prefix> out = subtract(lower, e);
  std::vector<Prefix> hi = subtract(upper, e);
  out.insert(out.end(), hi.begin(), hi.end());
  return out;
}

std::vector<Prefix> splitExcluding(const Prefix& base, const std::vector<Prefix>& excluded) {
  std::vector<Prefix> work{base.masked()};
  for (const Prefix& raw : excluded) {
    const Prefix e = raw.masked();
    if (e.addr.v6 != base.addr.v6) continue;
    std::vector<Prefix> next;
    for (const Prefix& p : work) {
      std::vector<Prefix> part = subtract(p, e);
      next.insert(next.end(), part.begin(), part.end());
    }
    work = std::move(next);
  }
  std::sort(work.begin(), work.end(), before);
  return work;
}

std::vector<talvo::platform::IpPrefix> splitExcluding(
    const talvo::platform::IpPrefix& base, const std::vector<talvo::platform::IpPrefix>& excluded) {
  std::vector<Prefix> ex;
  ex.reserve(excluded.size());
  for (const auto& e : excluded) ex.push_back(Prefix::fromPlatform(e));
  std::vector<talvo::platform::IpPrefix> out;
  for (const Prefix& p : splitExcluding(Prefix::fromPlatform(base), ex))
    out.push_back(p.toPlatform());
  return out;
}

}  // namespace tunnel
