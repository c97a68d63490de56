/*
 * Covers how the state of game DNS mode is worked out and shown. The text printed by the
 * PowerShell query is parsed into a status, and a lookup of a known host then decides whether the
 * server is really in use. The app tests check when a change or an error is announced as an event.
 * The tray tests check the texts chosen from the tunnel's state and the DNS mode, and that they
 * are applied on the main thread.
 */
#include "src/dns/state.h"

#include <gtest/gtest.h>

#include "src/dns/tray_status.h"
#include "src/dns/zones.h"
#include "tests/dns/dns_fixture.h"

namespace talvo::dns {
namespace {

using nlohmann::json;

TEST(DnsState, ParsesTheQueryOutput) {
  struct Case {
    const char* output;
    bool active;
    std::optional<std::string> server;
    std::int64_t zones;
  };
  // The bar decides whether a rule exists; without one the mode is off. The number counts
  // namespaces, two per zone, and is halved rounding down: 98 gives 49 and 3 gives 1. It is read
  // as an unsigned 64-bit value, so 18446744073709551615 still halves to the largest signed one,
  // while one more overflows and gives 0. The split is at the first bar, which leaves "2|3" as the
  // count in "1|2|3", and that is no number.
  const Case cases[] = {
      {"10.1.2.3|98", true, "10.1.2.3", 49},
      {"10.1.2.3,10.1.2.4|3", true, "10.1.2.3", 1},
      {"|0", true, std::nullopt, 0},
      {" 10.1.2.3 | x", true, "10.1.2.3", 0},
      {"10.1.2.3|+98", true, "10.1.2.3", 49},
      {"10.1.2.3|++98", true, "10.1.2.3", 0},
      {"10.1.2.3|18446744073709551615", true, "10.1.2.3", 9223372036854775807},
      {"10.1.2.3|18446744073709551616", true, "10.1.2.3", 0},
      {"1|2|3", true, "1", 0},
      {"", false, std::nullopt, 0},
      {"10.1.2.3", false, std::nullopt, 0},
  };
  for (const auto& c : cases) {
    const DnsStatus s = parse_query_output(c.output);
    EXPECT_EQ(s.active, c.active) << c.output;
    EXPECT_EQ(s.server, c.server) << c.output;
    EXPECT_EQ(s.zones, c.zones) << c.output;
    EXPECT_EQ(s.verified, std::nullopt);
  }
}

TEST(DnsState, VerifiesByTheServersOwnAddress) {
  DnsEnv env;
  std::optional<std::vector<std::string>> answer;
  // Captures answer by reference, so each assignment below sets what the next lookup returns.
  env.resolve = [&](const std::string& host) {
    EXPECT_EQ(host, kVerificationHost);
    return answer;
  };
  answer = std::vector<std::string>{"2001:db8::1", "10.1.2.3"};
  EXPECT_EQ(verify_server(env, "10.1.2.3"), true);
  answer = std::vector<std::string>{"10.1.2.4"};
  EXPECT_EQ(verify_server(env, "10.1.2.3"), false);
  answer = std::vector<std::string>{};
  EXPECT_EQ(verify_server(env, "10.1.2.3"), false);
  // A failed lookup counts as not verified, just like a wrong address. The result is unknown only
  // in the last call, where there is no server to check.
  answer = std::nullopt;
  EXPECT_EQ(verify_server(env, "10.1.2.3"), false);
  EXPECT_EQ(verify_server(env, std::nullopt), std::nullopt);
}

using DnsStateApp = testing::DnsApp;

TEST_F(DnsStateApp, SetDnsErrorAnnouncesEveryTimeAndTheSyncKeepsIt) {
  start();
  set_dns_error(*app, "uac_denied");
  set_dns_error(*app, "uac_denied");
  auto dns_events = events(kDnsEvent);
  ASSERT_EQ(dns_events.size(), 2u);
  EXPECT_EQ(dns_events[1].dump(),
            json::parse(R"({"active":false,"server":null,"zones":0,"verified":null,)"
                        R"("lastError":"uac_denied"})")
                .dump());
  // A read-back that finds the machine as cached says nothing, and keeps the
  // error.
  const auto status = call("dns_status");
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(status.value()["lastError"], "uac_denied");
  // Still the two events from above: the read-back found nothing new to announce.
  EXPECT_EQ(events(kDnsEvent).size(), 2u);
}

TEST(TrayTexts, FollowTheTunnelThenDnsMode) {
  struct Case {
    json tunnel;
    bool dns;
    TrayTexts texts;
  };
  // An active tunnel wins over DNS mode, and a stopped one does not, even if it still has a game
  // name. A name that is missing or not a string leaves the tooltip ending in a space. A null
  // tunnel counts as off.
  const Case cases[] = {
      {{{"state", "connected"}, {"gameName", "Valorant"}},
       true,
       {"قطع تونل بازی", true, "talvo — تونل Valorant"}},
      {{{"state", "starting"}}, false, {"قطع تونل بازی", true, "talvo — تونل "}},
      {{{"state", "waiting"}, {"gameName", 7}}, false, {"قطع تونل بازی", true, "talvo — تونل "}},
      {{{"state", "stopped"}, {"gameName", "X"}},
       true,
       {"خاموش کردن DNS بازی", true, "talvo — DNS بازی روشنه"}},
      {{{"state", "off"}}, true, {"خاموش کردن DNS بازی", true, "talvo — DNS بازی روشنه"}},
      {{{"state", "off"}}, false, {"چیزی روشن نیست", false, "talvo — خاموش"}},
      {nullptr, false, {"چیزی روشن نیست", false, "talvo — خاموش"}},
  };
  for (const auto& c : cases) EXPECT_EQ(tray_texts(c.dns, c.tunnel), c.texts) << c.tunnel.dump();
  for (const char* s : {"starting", "stopping", "waiting", "connecting", "connected"}) {
    EXPECT_TRUE(tunnel_is_active({{"state", s}})) << s;
  }
  // State names are compared with case.
  EXPECT_FALSE(tunnel_is_active({{"state", "Connected"}}));
}

TEST_F(DnsStateApp, RefreshTrayAppliesTheTextsOnTheMainThread) {
  start();
  state->tunnel_state.set({{"state", "connected"}, {"gameName", "Dota 2"}});
  refresh_tray(*app);
  // Runs the work queued for the main thread; the tray is read only after this.
  app->pump();
  auto item = state->tray_status_item.get();
  EXPECT_TRUE(item->enabled());
  EXPECT_EQ(item->text(), "قطع تونل بازی");
  EXPECT_EQ(app->tray_by_id("main")->tooltip(), "talvo — تونل Dota 2");
  EXPECT_TRUE(app->off_main_calls().empty());

  state->tunnel_state.set({{"state", "off"}});
  // Drops the calls of the first refresh, so the list below holds those of the second alone, in
  // order.
  app->log().clear();
  refresh_tray(*app);
  app->pump();
  EXPECT_EQ(app->calls(), (std::vector<std::string>{"item stop.set_enabled false",
                                                    "item stop.set_text چیزی روشن نیست",
                                                    "tray main.set_tooltip talvo — خاموش"}));
}

}  // namespace
}  // namespace talvo::dns
