/*
 * Pins the text rules behind the DNS zone list: which addresses and zone names pass, how a service
 * reply becomes a cleaned, sorted list or is refused whole, and the exact PowerShell that such a
 * list produces. The name check comes first because the built-in list and the replies are held to
 * it. The tests share no state, so they can run in any order.
 */
#include "src/dns/zones.h"

#include <gtest/gtest.h>

#include <set>

namespace talvo::dns {
namespace {

using nlohmann::json;

TEST(StrictIpv4, OnlyPlainDottedDecimal) {
  // A lone zero passes but a leading zero fails, since some parsers read 010 as octal 8. The bytes
  // D9 A1 are an Arabic-Indic digit one, so only ASCII digits count.
  const std::pair<const char*, bool> cases[] = {
      {"10.1.2.3", true},        {"0.0.0.0", true},     {"255.255.255.255", true},
      {" 10.1.2.3", false},      {"010.1.2.3", false},  {"256.1.1.1", false},
      {"1.2.3", false},          {"1.2.3.4.5", false},  {"+1.2.3.4", false},
      {"1.2.3.4.", false},       {"0x1.2.3.4", false},  {"", false},
      {"\xD9\xA1.2.3.4", false}, {"1..2.3", false},     {"::1", false},
      {"1.2.3.04", false},       {"1000.2.3.4", false},
  };
  for (const auto& [text, ok] : cases) EXPECT_EQ(is_strict_ipv4(text), ok) << text;
}

TEST(Zones, ValidityAndDots) {
  const std::string label63(63, 'a');
  const std::pair<std::string, bool> cases[] = {
      {"a.test", true},          {"x-1.a9.test", true},
      {label63 + ".test", true}, {std::string(64, 'a') + ".test", false},
      {"localhost", false},      {"a_b.test", false},
      {"-a.test", false},        {"a-.test", false},
      {"A.test", false},         {"a..test", false},
      {".a.test", false},        {"a.test.", false},
      {"a.t\xC3\xA9st", false},
  };
  for (const auto& [name, ok] : cases) EXPECT_EQ(is_valid_zone(name), ok) << name;
  // 253 bytes pass, 254 fail.
  std::string long_name = label63 + "." + label63 + "." + label63 + "." + std::string(61, 'b');
  // Three labels of 63, three dots and 61 more bytes make 253. One more "b" leaves the last label
  // at 62, within its limit of 63, so only the total length can refuse it.
  ASSERT_EQ(long_name.size(), 253u);
  EXPECT_TRUE(is_valid_zone(long_name));
  EXPECT_FALSE(is_valid_zone(long_name + "b"));

  EXPECT_EQ(trim_zone_dots("..a.test.."), "a.test");
  EXPECT_EQ(trim_zone_dots("..."), "");
}

TEST(Zones, TheBuiltInListIsValidAndHoldsTheVerificationHost) {
  std::set<std::string_view> seen;
  bool covers_host = false;
  for (auto z : kBuiltinZones) {
    EXPECT_TRUE(is_valid_zone(z)) << z;
    EXPECT_TRUE(seen.insert(z).second) << "twice: " << z;
    const std::string host(kVerificationHost);
    // The added dot keeps a zone from matching half a label: "xa.test" does not lie under
    // "a.test".
    if (host.size() > z.size() && host.ends_with("." + std::string(z))) covers_host = true;
  }
  EXPECT_EQ(seen.size(), 49u);
  EXPECT_TRUE(covers_host);
  EXPECT_TRUE(add_script_fits(builtin_zones()));
}

TEST(Zones, TheServicesReplyIsTakenOnlyWhenFaultless) {
  // Duplicates would collapse to a single zone, so refusing these 501 copies shows that the
  // entries are counted as received.
  std::vector<std::string> texts501;
  for (int i = 0; i < 501; ++i) texts501.push_back("a.test");
  // One bad entry refuses the whole reply. The quote matters most, because names go between single
  // quotes in the script.
  const std::pair<int, json> refused[] = {
      {201, {{"zones", {"a.test"}}}},
      {200, json::object()},
      {200, {{"zones", json::array()}}},
      {200, {{"zones", {"a.test", 1}}}},
      {200, {{"zones", "a.test"}}},
      {200, {{"zones", texts501}}},
      {200, {{"zones", {"a.test", "localhost"}}}},
      {200, {{"zones", {"a_b.test"}}}},
      {200, {{"zones", {"-a.test"}}}},
      {200, {{"zones", {std::string(64, 'a') + ".test"}}}},
      {200, {{"zones", {"a.test", "a'b.test"}}}},
      {0, {{"error", "network"}}},
      {200, nullptr},
  };
  for (const auto& [status, data] : refused) {
    EXPECT_EQ(zones_from_reply(status, data), std::nullopt) << status << " " << data.dump();
  }

  // Dots, blanks and case are cleaned before comparing, so the first two entries become one
  // "games.a.test", sorted after "b.test".
  EXPECT_EQ(zones_from_reply(200, {{"zones", {"..Games.A.TEST..", " games.a.test\t", "b.test"}}}),
            (std::vector<std::string>{"b.test", "games.a.test"}));
  EXPECT_EQ(zones_from_reply(200, {{"zones", {"b.test", "a.test"}}}),
            (std::vector<std::string>{"a.test", "b.test"}));
}

TEST(Zones, AReplyTooLongForOneCommandLineTakesTheBuiltInList) {
  std::vector<std::string> many;
  // Each name appears twice in the script, giving roughly 21,000 characters of namespaces before
  // encoding.
  for (int i = 0; i < 500; ++i) many.push_back("zone" + std::to_string(i) + ".games.test");
  EXPECT_FALSE(add_script_fits(many));
  EXPECT_EQ(zones_from_reply(200, {{"zones", many}}), std::nullopt);
  many.resize(40);
  EXPECT_TRUE(zones_from_reply(200, {{"zones", many}}).has_value());
}

TEST(Zones, GoldenScripts) {
  // The filter on the comment leaves other rules alone; add_script begins with this removal, so
  // repeated adds do not pile up.
  const std::string remove =
      "Get-DnsClientNrptRule | Where-Object { $_.Comment -eq 'talvo' } | ForEach-Object { "
      "Remove-DnsClientNrptRule -Name $_.Name -Force }";
  EXPECT_EQ(remove_script(), remove);
  // The dotted form covers names below the zone, the bare form the zone itself.
  EXPECT_EQ(namespace_list({"a.test", "b.test"}), "'.a.test','a.test','.b.test','b.test'");
  EXPECT_EQ(add_script({"a.test", "b.test"}, "10.1.2.3"),
            remove +
                "\nAdd-DnsClientNrptRule -Namespace @('.a.test','a.test','.b.test','b.test') "
                "-NameServers '10.1.2.3' -Comment 'talvo' | Out-Null\nClear-DnsClientCache");
  EXPECT_EQ(off_script(), remove + "\nClear-DnsClientCache");
  EXPECT_EQ(query_script(),
            "Get-DnsClientNrptRule | Where-Object { $_.Comment -eq 'talvo' } | Select-Object "
            "-First 1 | ForEach-Object { ($_.NameServers -join ',') + '|' + @($_.Namespace).Count "
            "}");
}

}  // namespace
}  // namespace talvo::dns
