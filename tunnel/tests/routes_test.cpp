/*
 * Checks the prefix arithmetic behind the tunnel's routes: halving a prefix, taking one prefix out
 * of another, and splitting a base around a list of exclusions. Cases are written as text; small
 * helpers parse them and turn results back into text, so a failure prints readable prefixes. The
 * table tests pin the exact pieces and their ascending order. The random test instead turns IPv4
 * prefixes into 64-bit half-open intervals and proves coverage by counting addresses.
 */
#include "tunnel/routes.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace tunnel {
namespace {

// A text that does not parse is recorded as a failure, yet the test goes on with a default Prefix:
// the ASSERT macros return from the function without a value, so they cannot be used in one that
// returns a Prefix.
Prefix P(const std::string& text) {
  auto p = Prefix::parse(text);
  EXPECT_TRUE(p) << text;
  if (!p) return {};
  return *p;
}

std::vector<std::string> texts(const std::vector<Prefix>& ps) {
  std::vector<std::string> out;
  for (const auto& p : ps) out.push_back(p.text());
  return out;
}

std::vector<Prefix> list(const std::vector<std::string>& ts) {
  std::vector<Prefix> out;
  for (const auto& t : ts) out.push_back(P(t));
  return out;
}

TEST(Routes, Halves) {
  struct Case {
    std::string in, lower, upper;
  } cases[] = {
      {"0.0.0.0/0", "0.0.0.0/1", "128.0.0.0/1"},
      {"10.0.0.0/8", "10.0.0.0/9", "10.128.0.0/9"},
      {"10.0.0.6/31", "10.0.0.6/32", "10.0.0.7/32"},
      {"::/0", "::/1", "8000::/1"},
      {"2001:db8::/32", "2001:db8::/33", "2001:db8:8000::/33"},
      {"::/127", "::/128", "::1/128"},
  };
  for (const auto& c : cases) {
    auto [lo, hi] = halves(P(c.in));
    EXPECT_EQ(lo.text(), c.lower) << c.in;
    EXPECT_EQ(hi.text(), c.upper) << c.in;
  }
}

TEST(Routes, SplitExcludingTable) {
  struct Case {
    const char* name;
    std::string base;
    std::vector<std::string> excluded, want;
  } cases[] = {
      {"nothing excluded, base masked", "10.1.2.3/8", {}, {"10.0.0.0/8"}},
      {"whole family stays one prefix", "0.0.0.0/0", {}, {"0.0.0.0/0"}},
      {"ten slash eight",
       "0.0.0.0/0",
       {"10.0.0.0/8"},
       {"0.0.0.0/5", "8.0.0.0/7", "11.0.0.0/8", "12.0.0.0/6", "16.0.0.0/4", "32.0.0.0/3",
        "64.0.0.0/2", "128.0.0.0/1"}},
      {"host bits of an exclusion are ignored",
       "0.0.0.0/0",
       {"10.1.2.3/8"},
       {"0.0.0.0/5", "8.0.0.0/7", "11.0.0.0/8", "12.0.0.0/6", "16.0.0.0/4", "32.0.0.0/3",
        "64.0.0.0/2", "128.0.0.0/1"}},
      {"the same exclusion twice",
       "0.0.0.0/0",
       {"10.0.0.0/8", "10.0.0.0/8"},
       {"0.0.0.0/5", "8.0.0.0/7", "11.0.0.0/8", "12.0.0.0/6", "16.0.0.0/4", "32.0.0.0/3",
        "64.0.0.0/2", "128.0.0.0/1"}},
      {"an exclusion containing the base empties the list", "10.0.0.0/8", {"0.0.0.0/0"}, {}},
      {"later exclusions change nothing once empty",
       "10.0.0.0/8",
       {"10.0.0.0/8", "10.1.0.0/16"},
       {}},
      {"other family ignored", "10.0.0.0/8", {"::/0", "2001:db8::/32"}, {"10.0.0.0/8"}},
      {"v4 exclusion ignored for a v6 base", "::/0", {"0.0.0.0/0"}, {"::/0"}},
      {"no overlap leaves the list unchanged", "10.0.0.0/8", {"192.168.0.0/16"}, {"10.0.0.0/8"}},
      {"exclusion at the lower end",
       "10.0.0.0/30",
       {"10.0.0.0/32"},
       {"10.0.0.1/32", "10.0.0.2/31"}},
      {"exclusion at the upper end",
       "10.0.0.0/30",
       {"10.0.0.3/32"},
       {"10.0.0.0/31", "10.0.0.2/32"}},
      {"both ends of the family",
       "0.0.0.0/0",
       {"0.0.0.0/2", "192.0.0.0/2"},
       {"64.0.0.0/2", "128.0.0.0/2"}},
      {"overlapping exclusions: the wider one wins",
       "10.0.0.0/24",
       {"10.0.0.0/26", "10.0.0.0/25", "10.0.0.64/26"},
       {"10.0.0.128/25"}},
      {"overlapping exclusions in the other order",
       "10.0.0.0/24",
       {"10.0.0.64/26", "10.0.0.0/25"},
       {"10.0.0.128/25"}},
      {"two host routes",
       "10.0.0.0/29",
       {"10.0.0.5/32", "10.0.0.2/32"},
       {"10.0.0.0/31", "10.0.0.3/32", "10.0.0.4/32", "10.0.0.6/31"}},
      {"the base itself is a host route", "10.0.0.7/32", {"10.0.0.6/31"}, {}},
      {"v6 exclusion at the top",
       "ffff:ffff:ffff:ffff:ffff:ffff:ffff:fff0/124",
       {"ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff/128"},
       {"ffff:ffff:ffff:ffff:ffff:ffff:ffff:fff0/125",
        "ffff:ffff:ffff:ffff:ffff:ffff:ffff:fff8/126",
        "ffff:ffff:ffff:ffff:ffff:ffff:ffff:fffc/127",
        "ffff:ffff:ffff:ffff:ffff:ffff:ffff:fffe/128"}},
      {"v6 with a v4 exclusion between", "::/0", {"8000::/1", "10.0.0.0/8", "4000::/2"}, {"::/2"}},
      {"a v4-mapped exclusion is IPv6", "0.0.0.0/0", {"::ffff:0.0.0.0/96"}, {"0.0.0.0/0"}},
  };
  // The lists are compared element by element, so a right set of prefixes in another order fails
  // too.
  for (const auto& c : cases) {
    EXPECT_EQ(texts(splitExcluding(P(c.base), list(c.excluded))), c.want) << c.name;
  }
}

TEST(Routes, SubtractKeepsAscendingOrder) {
  EXPECT_EQ(texts(subtract(P("10.0.0.0/8"), P("10.128.0.0/9"))),
            std::vector<std::string>{"10.0.0.0/9"});
  EXPECT_EQ(texts(subtract(P("10.0.0.0/8"), P("10.64.0.0/10"))),
            (std::vector<std::string>{"10.0.0.0/10", "10.128.0.0/9"}));
  // Without overlap the prefix comes back unchanged, and an exclusion that covers it leaves
  // nothing.
  EXPECT_EQ(texts(subtract(P("10.0.0.0/24"), P("11.0.0.0/8"))),
            std::vector<std::string>{"10.0.0.0/24"});
  EXPECT_TRUE(subtract(P("10.1.0.0/16"), P("10.0.0.0/8")).empty());
}

// Getting down to one address takes a halving per bit, and each leaves one piece. So there is
// exactly one prefix of each length from 1 to 32, wherever the host lies, even at either end of
// the family.
TEST(Routes, OneHostOutOfTheWholeFamily) {
  for (const char* host : {"203.0.113.9/32", "0.0.0.0/32", "255.255.255.255/32"}) {
    auto got = splitExcluding(P("0.0.0.0/0"), {P(host)});
    ASSERT_EQ(got.size(), 32u) << host;
    std::vector<int> lengths;
    for (const auto& p : got) lengths.push_back(p.bits);
    // The pieces come in address order, which depends on the host, so the lengths are sorted
    // before they are compared with 1 to 32.
    std::sort(lengths.begin(), lengths.end());
    for (int i = 0; i < 32; ++i) EXPECT_EQ(lengths[i], i + 1) << host;
  }
  auto v6 = splitExcluding(P("::/0"), {P("2001:db8::1/128")});
  ASSERT_EQ(v6.size(), 128u);
  // 2001 begins with the bits 001: the first two halvings leave pieces above the host, and the
  // third leaves ::/3 below it, which is therefore the lowest piece.
  EXPECT_EQ(v6.front().text(), "::/3");
  EXPECT_EQ(v6.back().text(), "8000::/1");
}

// The address as a number, first byte highest. That byte is widened before the shift because 128
// or more shifted by 24 does not fit an int.
std::uint64_t v4(const Prefix& p) {
  return (std::uint64_t{p.addr.bytes[0]} << 24) | (p.addr.bytes[1] << 16) | (p.addr.bytes[2] << 8) |
         p.addr.bytes[3];
}
// Needs 64 bits: a /0 holds 2^32 addresses.
std::uint64_t size4(const Prefix& p) { return std::uint64_t{1} << (32 - p.bits); }

// Random exclusions: the result covers the base minus the exclusions exactly
// once, checked with interval arithmetic that does not share the code under
// test.
TEST(Routes, RandomExclusionsCoverTheRestExactlyOnce) {
  // A fixed seed gives the same 200 rounds on every run, so a failure can be repeated.
  std::mt19937 rng(20261216);
  for (int round = 0; round < 200; ++round) {
    Prefix base;
    // Base lengths run from 0 to 8 and exclusion lengths from 8 to 32, with up to five exclusions
    // a round, so some rounds have none.
    base.bits = static_cast<int>(rng() % 9);
    for (int i = 0; i < 4; ++i) base.addr.bytes[i] = static_cast<std::uint8_t>(rng());
    // The checks below take the base's address as the start of its interval, which holds only once
    // the host bits are cleared.
    base = base.masked();
    std::vector<Prefix> excl;
    const int n = static_cast<int>(rng() % 6);
    for (int i = 0; i < n; ++i) {
      Prefix e;
      e.bits = 8 + static_cast<int>(rng() % 25);
      for (int j = 0; j < 4; ++j) e.addr.bytes[j] = static_cast<std::uint8_t>(rng());
      // Put most exclusions inside the base so that they bite.
      if (rng() % 4 != 0) {
        // Only whole bytes of the prefix are copied, so this acts for a base of /8, whose first
        // byte the exclusion takes over.
        for (int j = 0; j < base.bits / 8; ++j) e.addr.bytes[j] = base.addr.bytes[j];
      }
      // Pushed with its host bits still set, so splitExcluding has to ignore them; the checks
      // below mask their own copy.
      excl.push_back(e);
    }
    auto got = splitExcluding(base, excl);
    // Covered addresses of the base, as sorted disjoint intervals.
    std::uint64_t total = 0;
    for (std::size_t i = 0; i < got.size(); ++i) {
      const Prefix& p = got[i];
      ASSERT_EQ(p, p.masked());
      ASSERT_GE(v4(p), v4(base));
      // Ends are exclusive, so the last one may be 2^32 itself.
      ASSERT_LE(v4(p) + size4(p), v4(base) + size4(base));
      if (i > 0) {
        // Each piece must start at or after the end of the one before, which proves both the order
        // and that no address is covered twice.
        ASSERT_LE(v4(got[i - 1]) + size4(got[i - 1]), v4(p)) << "overlap or order";
      }
      for (const auto& raw : excl) {
        const Prefix e = raw.masked();
        // Two half-open intervals are apart when one ends at or before the start of the other.
        const bool disjoint = v4(p) + size4(p) <= v4(e) || v4(e) + size4(e) <= v4(p);
        ASSERT_TRUE(disjoint) << p.text() << " meets " << e.text();
      }
      total += size4(p);
    }
    // Addresses of the base inside some exclusion, by a sweep over intervals.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> iv;
    for (const auto& raw : excl) {
      const Prefix e = raw.masked();
      const std::uint64_t lo = std::max(v4(e), v4(base));
      const std::uint64_t hi = std::min(v4(e) + size4(e), v4(base) + size4(base));
      // Each exclusion is clipped to the base; one that lies outside it ends up with lo at or
      // above hi and is dropped.
      if (lo < hi) iv.emplace_back(lo, hi);
    }
    std::sort(iv.begin(), iv.end());
    std::uint64_t excludedCount = 0, reach = 0;
    for (auto [lo, hi] : iv) {
      // reach is the end of what has been counted, so overlaps count once: after [0,10), the
      // interval [5,20) adds only 10 to 20. One that lies wholly below reach gets lo at or above
      // hi, and the test on the next line keeps the unsigned difference from wrapping.
      lo = std::max(lo, reach);
      if (hi > lo) excludedCount += hi - lo;
      reach = std::max(reach, hi);
    }
    // The pieces are already known to be disjoint, inside the base and clear of the exclusions, so
    // equal counts mean that no address was left out.
    EXPECT_EQ(total + excludedCount, size4(base)) << base.text();
  }
}

TEST(Routes, PlatformPrefixes) {
  auto p = P("2001:db8::/32");
  EXPECT_EQ(p.text(), "2001:db8::/32");
  EXPECT_EQ(p.addr.family, AF_INET6);
  EXPECT_EQ(P("10.0.0.0/8").text(), "10.0.0.0/8");

  using talvo::platform::IpPrefix;
  std::vector<std::string> got;
  // The ::/0 exclusion is of the other family and must change nothing.
  for (const auto& q : splitExcluding(*IpPrefix::parse("10.0.0.0/30"),
                                      {*IpPrefix::parse("10.0.0.1/32"), *IpPrefix::parse("::/0")}))
    got.push_back(q.text());
  EXPECT_EQ(got, (std::vector<std::string>{"10.0.0.0/32", "10.0.0.2/31"}));
  EXPECT_EQ(splitExcluding(*IpPrefix::parse("::/0"), {}).front().text(), "::/0");
}

}  // namespace
}  // namespace tunnel
