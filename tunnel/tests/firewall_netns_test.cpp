// The firewall package over the real nftables, in a namespace of the test's
// own: a block shows up as one table of ours with the endpoint's exemption,
// a second one is refused, and closing it leaves no table. Needs root.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "platform/nftables.h"
#include "platform/spawn.h"
#include "platform/tests/netns.h"
#include "tunnel/firewall/firewall.h"

namespace tunnel::firewall {
namespace {

using talvo::platform::runCapture;
using talvo::platform::testing::Netns;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;

std::string nft(const std::string& args) {
  for (const char* p : {"/usr/sbin/nft", "/sbin/nft"}) {
    if (access(p, X_OK) != 0) continue;
    std::vector<std::string> argv = {p};
    std::size_t at = 0;
    while (at < args.size()) {
      auto sp = args.find(' ', at);
      if (sp == std::string::npos) sp = args.size();
      argv.push_back(args.substr(at, sp - at));
      at = sp + 1;
    }
    auto r = runCapture(argv);
    return r ? r->out + r->err : r.error().text;
  }
  return "no nft";
}

TEST(FirewallNetns, BlockIsOneOwnedTableUntilClosed) {
  if (access("/usr/sbin/nft", X_OK) != 0 && access("/sbin/nft", X_OK) != 0)
    GTEST_SKIP() << "needs nft (nftables) to look at the table";
  Netns ns;
  if (!ns.skip.empty()) GTEST_SKIP() << ns.skip;
  ns.run([&] {
    DnsBlock block(talvo::platform::systemNftables());
    auto ep = parseAddrPort("198.51.100.20:53");
    ASSERT_TRUE(ep);
    ASSERT_EQ(block.EnableDNSBlock({*parseAddr("10.8.0.1")}, {*ep}), std::nullopt);
    const std::string tables = nft("list tables");
    EXPECT_THAT(tables, MatchesRegex("table inet talvo_[0-9a-f]{8}\n"));
    const std::string name = tables.substr(std::string("table inet ").size(), 14);
    const std::string listing = nft("list table inet " + name);
    EXPECT_THAT(listing, HasSubstr("flags owner"));
    EXPECT_THAT(listing, HasSubstr("udp dport 53 ip daddr 198.51.100.20 accept"));
    EXPECT_THAT(listing, HasSubstr("ip daddr { 10.8.0.1 } accept"));

    auto again = block.EnableDNSBlock({*parseAddr("10.8.0.1")});
    ASSERT_TRUE(again);
    EXPECT_EQ(again->text, "The firewall has already been enabled");
    EXPECT_EQ(nft("list tables"), tables);

    block.Close();
    EXPECT_THAT(nft("list tables"), Not(HasSubstr("talvo")));
  });
}

}  // namespace
}  // namespace tunnel::firewall
