#include "tunnel/routes.h"

#include <sys/socket.h>

#include <algorithm>
#include <cassert>

namespace tunnel {
namespace {

int familyBytes(const Prefix& p) { return p.addr.is6() ? 16 : 4; }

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

std::pair<Prefix, Prefix> halves(const Prefix& p) {
  assert(p.bits < p.maxBits());
  if (p.bits >= p.maxBits()) return {p, p};  // a single address has no halves
  Prefix lower = p;
  lower.bits = p.bits + 1;
  Prefix upper = lower;
  upper.addr.bytes[p.bits / 8] |= static_cast<std::uint8_t>(0x80 >> (p.bits % 8));
  return {lower, upper};
}

bool contains(const Prefix& p, const IpAddr& a) {
  if (p.addr.family != a.family) return false;
  return overlap(p, Prefix{a, a.is6() ? 128 : 32});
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
    if (e.addr.family != base.addr.family) continue;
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

}  // namespace tunnel
