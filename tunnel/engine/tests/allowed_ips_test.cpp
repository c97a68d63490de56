/*
 * Exercises a longest-prefix table that maps IPv4 and IPv6 prefixes to owners, and the parser that
 * feeds it. Add parses and inserts, Find looks an address up, and results are compared as owner
 * pointers, so the names play no part.
 */
#include "tunnel/engine/allowed_ips.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

namespace talvo::engine {
namespace {

struct Owner {
  const char* name;
};

Owner A{"a"}, B{"b"}, C{"c"};

// IPv4 text is tried first, then IPv6; the 16 bytes hold either address.
const Owner* Find(const AllowedIps<Owner>& t, const char* addr) {
  std::uint8_t buf[16];
  if (inet_pton(AF_INET, addr, buf) == 1) return t.Lookup(AF_INET, buf);
  EXPECT_EQ(inet_pton(AF_INET6, addr, buf), 1) << addr;
  return t.Lookup(AF_INET6, buf);
}

// A failed ASSERT leaves only this helper, so the calling test runs on without the prefix.
void Add(AllowedIps<Owner>* t, const char* text, Owner* o) {
  Prefix p;
  ASSERT_TRUE(Prefix::Parse(text, &p)) << text;
  t->Insert(p, o);
}

TEST(AllowedIps, LongestPrefixWins) {
  AllowedIps<Owner> t;
  Add(&t, "0.0.0.0/0", &A);
  Add(&t, "10.0.0.0/8", &B);
  Add(&t, "10.1.0.0/16", &C);
  Add(&t, "10.1.2.3/32", &A);
  Add(&t, "fd00::/8", &B);
  Add(&t, "fd00:1::/32", &C);
  struct {
    const char* addr;
    const Owner* want;
  } cases[] = {
      {"192.0.2.1", &A}, {"10.9.9.9", &B}, {"10.1.9.9", &C},  {"10.1.2.3", &A},
      {"10.1.2.4", &C},  {"fd99::1", &B},  {"fd00:1::5", &C}, {"2001:db8::1", nullptr},
  };
  for (const auto& c : cases) EXPECT_EQ(Find(t, c.addr), c.want) << c.addr;
}

TEST(AllowedIps, PrefixesMoveBetweenOwnersAndAreRemoved) {
  AllowedIps<Owner> t;
  Add(&t, "10.0.0.0/8", &A);
  // Inserting an equal prefix replaces its owner, which leaves A with none.
  Add(&t, "10.0.0.0/8", &B);
  EXPECT_EQ(Find(t, "10.2.3.4"), &B);
  EXPECT_TRUE(t.PrefixesOf(&A).empty());
  Add(&t, "10.5.0.0/16", &A);
  t.RemoveOwner(&B);
  EXPECT_EQ(Find(t, "10.2.3.4"), nullptr);
  EXPECT_EQ(Find(t, "10.5.3.4"), &A);
  Prefix p;
  ASSERT_TRUE(Prefix::Parse("10.5.0.0/16", &p));
  t.Remove(p, &B);  // not B's: stays
  EXPECT_EQ(Find(t, "10.5.3.4"), &A);
  t.Remove(p, &A);
  EXPECT_EQ(Find(t, "10.5.3.4"), nullptr);
}

TEST(Prefix, ParsesMasksAndRefuses) {
  Prefix p;
  // Host bits are cleared on parsing, so .3 under /24 becomes .0.
  ASSERT_TRUE(Prefix::Parse("10.1.2.3/24", &p));
  EXPECT_EQ(p.ToString(), "10.1.2.0/24");
  ASSERT_TRUE(Prefix::Parse("10.1.2.3", &p));
  EXPECT_EQ(p.ToString(), "10.1.2.3/32");
  ASSERT_TRUE(Prefix::Parse("fd00::ff/120", &p));
  EXPECT_EQ(p.ToString(), "fd00::/120");
  ASSERT_TRUE(Prefix::Parse("::/0", &p));
  EXPECT_EQ(p.ToString(), "::/0");
  for (const char* bad : {"10.0.0.0/33", "10.0.0.0/", "10.0.0/8", "fd00::/129", "x", "10.0.0.0/-1",
                          "10.0.0.0/8x", ""}) {
    EXPECT_FALSE(Prefix::Parse(bad, &p)) << bad;
  }
}

}  // namespace
}  // namespace talvo::engine
