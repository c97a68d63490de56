/*
 * Runs the DNS block against a fake nftables that records its tables and counts calls, so no root
 * is needed. The tests follow one block through its life: enabling hands over servers and exempt
 * endpoints, a refused or failed enable leaves the state as it was, and closing or destroying the
 * block removes the table. The last test pins how system errors are worded.
 */
#include "tunnel/firewall/firewall.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/testing/fake_nftables.h"

namespace tunnel::firewall {
namespace {

using talvo::platform::Errc;
using talvo::platform::testing::FakeNftables;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

// Uses EXPECT because ASSERT returns without a value and cannot stand in a function that returns
// one. A bad address is reported and a default one handed back.
IpAddr A(const char* text) {
  auto a = parseAddr(text);
  EXPECT_TRUE(a) << text;
  return a.value_or(IpAddr{});
}

TEST(Firewall, EnableHandsTheServersAndEndpointToOneTable) {
  FakeNftables nft;
  DnsBlock block(nft);
  auto ep = parseAddrPort("203.0.113.7:53");
  ASSERT_TRUE(ep);
  EXPECT_EQ(block.EnableDNSBlock({A("10.8.0.1"), A("10.8.0.2"), A("fd00::53")}, {*ep}),
            std::nullopt);
  EXPECT_TRUE(block.Active());
  auto tables = nft.tables();
  ASSERT_EQ(tables.size(), 1u);
  const auto& [name, spec] = *tables.begin();
  EXPECT_THAT(name, MatchesRegex("talvo_[0-9a-f]{8}"));
  ASSERT_EQ(spec.allowed.size(), 3u);
  EXPECT_EQ(spec.allowed[0].text(), "10.8.0.1");
  EXPECT_EQ(spec.allowed[1].text(), "10.8.0.2");
  EXPECT_EQ(spec.allowed[2].text(), "fd00::53");
  ASSERT_EQ(spec.exempt.size(), 1u);
  EXPECT_EQ(spec.exempt[0].addr.text(), "203.0.113.7");
  EXPECT_EQ(spec.exempt[0].port, 53);
  EXPECT_THAT(spec.comment, HasSubstr("DNS only through the game tunnel"));
}

TEST(Firewall, SecondEnableAndEmptyListFailAndChangeNothing) {
  FakeNftables nft;
  DnsBlock block(nft);
  auto none = block.EnableDNSBlock({});
  ASSERT_TRUE(none);
  EXPECT_EQ(none->text, "no DNS servers");
  EXPECT_EQ(nft.faults().count("applyDnsBlock"), 0);
  EXPECT_FALSE(block.Active());

  ASSERT_EQ(block.EnableDNSBlock({A("10.8.0.1")}), std::nullopt);
  const auto before = nft.tables();
  auto again = block.EnableDNSBlock({A("10.9.0.1")});
  ASSERT_TRUE(again);
  EXPECT_EQ(again->text, "The firewall has already been enabled");
  EXPECT_EQ(nft.faults().count("applyDnsBlock"), 1);
  ASSERT_EQ(nft.tables().size(), 1u);
  EXPECT_EQ(nft.tables().begin()->first, before.begin()->first);
  EXPECT_EQ(nft.tables().begin()->second.allowed[0].text(), "10.8.0.1");
}

TEST(Firewall, SystemFailureIsWrappedWithItsPlaceAndLeavesNothing) {
  FakeNftables nft;
  DnsBlock block(nft);
  // This failure is used up by the first enable, which is why the second one below succeeds
  // without clearing it.
  nft.faults().failOn("applyDnsBlock",
                      talvo::platform::Error{Errc::Denied, EPERM,
                                             "nftables: add rule \"Block DNS inbound (IPv6)\": "
                                             "Operation not permitted"});
  auto err = block.EnableDNSBlock({A("10.8.0.1")});
  ASSERT_TRUE(err);
  EXPECT_THAT(err->text, MatchesRegex("Firewall error at tunnel/firewall/firewall\\.cpp:[0-9]+: "
                                      "nftables: add rule \"Block DNS inbound \\(IPv6\\)\": "
                                      "Operation not permitted"));
  // The errno survives the wrapping, so a caller can still tell the cause without reading the
  // text.
  EXPECT_EQ(err->sys, EPERM);
  EXPECT_FALSE(block.Active());
  EXPECT_TRUE(nft.tables().empty());
  // Nothing is held, so the next start may try again.
  EXPECT_EQ(block.EnableDNSBlock({A("10.8.0.1")}), std::nullopt);
  EXPECT_TRUE(block.Active());
}

TEST(Firewall, CloseRemovesTheTableAndANewBlockGetsANewName) {
  FakeNftables nft;
  DnsBlock block(nft);
  ASSERT_EQ(block.EnableDNSBlock({A("10.8.0.1")}), std::nullopt);
  const std::string first = nft.tables().begin()->first;
  block.Close();
  EXPECT_FALSE(block.Active());
  EXPECT_TRUE(nft.tables().empty());
  EXPECT_EQ(nft.faults().count("release"), 1);
  block.Close();  // twice is harmless
  EXPECT_EQ(nft.faults().count("release"), 1);
  ASSERT_EQ(block.EnableDNSBlock({A("10.8.0.1")}), std::nullopt);
  // The name is made anew on each enable, not once per block.
  EXPECT_NE(nft.tables().begin()->first, first);
}

TEST(Firewall, DestroyingTheBlockRemovesTheTable) {
  // The fake is declared outside the inner scope so that it outlives the block and can be looked
  // at after the destructor has run.
  FakeNftables nft;
  {
    DnsBlock block(nft);
    ASSERT_EQ(block.EnableDNSBlock({A("10.8.0.1")}), std::nullopt);
    EXPECT_EQ(nft.tables().size(), 1u);
  }
  EXPECT_TRUE(nft.tables().empty());
}

TEST(Firewall, WrapErr) {
  Error own{"no DNS servers"};
  EXPECT_EQ(wrapErr(own).text, "no DNS servers");
  // The wrapErr call has to stay on the very next line: without explicit arguments it reports its
  // caller's line, and that is computed here as this line plus one.
  const unsigned line = __LINE__ + 1;
  auto e = wrapErr(talvo::platform::Error{Errc::System, EIO, "nftables: x: I/O error"});
  EXPECT_THAT(e.text,
              StartsWith("Firewall error at firewall_test.cpp:" + std::to_string(line) + ": "));
  EXPECT_THAT(e.text, HasSubstr(": nftables: x: I/O error"));
  EXPECT_EQ(e.sys, EIO);
  // A null file name gives "unknown location" in place of file and line.
  EXPECT_EQ(wrapErr(talvo::platform::Error{Errc::System, EIO, "x"}, nullptr, 0).text,
            "Firewall error at unknown location: x");
}

}  // namespace
}  // namespace tunnel::firewall
