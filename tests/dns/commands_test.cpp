/*
 * Drives the DNS commands through the real command table and checks that the answer, the policy
 * table on disk, the cached state, the emitted events and the tray agree. A test sets up the
 * service's replies and the seeded rules, calls a command, then reads the table back through the
 * fixture. Tests that change the table skip without root; the others are refused early, only read,
 * or swap in another process runner. App state and environment exist only after start(), so
 * overrides of them must follow it, while rules can be seeded before or after.
 */
#include "src/dns/commands.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "platform/testing/fake_processes.h"
#include "src/dns/powershell.h"
#include "src/dns/state.h"
#include "src/dns/zones.h"
#include "tests/dns/dns_fixture.h"
#include "tools/powershell/script.h"

namespace talvo::dns::testing {
namespace {

using nlohmann::json;

// Carries the program's own tag, so a connect or disconnect must remove it. Its two namespaces are
// the suffix and exact form of one zone, which is why a status read counts 1 zone here, not 2.
platform::NrptRule old_rule() {
  return {"{old}", {".old.test", "old.test"}, {"10.0.0.1"}, "talvo"};
}
// Differs from our rules by its comment, and that tag decides what gets removed, so this rule has
// to survive every change.
platform::NrptRule foreign_rule() { return {"{foreign}", {".corp.test"}, {"10.0.0.53"}, "corp"}; }

using DnsCommands = DnsApp;

TEST_F(DnsCommands, ConnectWritesTheServicesZonesAndReadsTheStateBack) {
  SKIP_UNLESS_ROOT();
  seed(old_rule());
  seed(foreign_rule());
  start();
  // The spaces around the address are deliberate: the answer and the rule must both hold the
  // trimmed text.
  const auto answer = call("dns_connect", {{"server", " 10.1.2.3 "}});
  ASSERT_TRUE(answer.ok()) << answer.error().message;
  EXPECT_EQ(answer.value(), (json{{"active", true},
                                  {"server", "10.1.2.3"},
                                  {"zones", 2},
                                  {"verified", false},
                                  {"lastError", nullptr}}));
  // The earlier rule with the tag is gone, the foreign one kept, the new one
  // holds the service's zones in byte order and the given server.
  const auto t = read_table();
  // The old rule is removed before the new one is appended, so the foreign rule moves to index 0
  // and ours comes last.
  ASSERT_EQ(t.rules.size(), 2u);
  EXPECT_EQ(t.rules[0], foreign_rule());
  EXPECT_EQ(t.rules[1].namespaces,
            (std::vector<std::string>{".a.test", "a.test", ".b.test", "b.test"}));
  EXPECT_EQ(t.rules[1].nameServers, std::vector<std::string>{"10.1.2.3"});
  EXPECT_EQ(t.rules[1].comment, "talvo");
  EXPECT_EQ(t.cacheClears, 1u);
  // A server given needs no dnsIp: /zones once; then the registration.
  EXPECT_EQ(requests_to("/api/zones"), 1);
  EXPECT_EQ(requests_to("/api/panel/ips"), 1);
  EXPECT_EQ(resolved_host, std::string(kVerificationHost));
  ASSERT_EQ(events("talvo://register").size(), 1u);
  EXPECT_EQ(events("talvo://register")[0]["result"], "ok");
  // The tray follows: DNS mode is on.
  ASSERT_TRUE(app->wait_for([&] {
    // The item may not be set yet, hence the null check inside the wait. Text and tooltip are
    // compared only once the item is enabled.
    auto item = state->tray_status_item.get();
    return item && item->enabled();
  }));
  EXPECT_EQ(state->tray_status_item.get()->text(), "خاموش کردن DNS بازی");
  EXPECT_EQ(app->tray_by_id("main")->tooltip(), "talvo — DNS بازی روشنه");
  // No tunnel was known, so none was stopped.
  EXPECT_EQ(g_tunnel_stops, 0);
}

TEST_F(DnsCommands, ConnectWithTheServicesServerVerifiesAgainstTheRule) {
  SKIP_UNLESS_ROOT();
  // The last two entries are one zone after normalizing: outer dots are stripped and letters
  // lowered, so "..Games.A.TEST.." becomes games.a.test. Three entries thus give 2 zones and four
  // namespaces.
  service.set_zones(200,
                    R"({"dnsIp":"10.9.8.7","zones":["ea.com","..Games.A.TEST..","games.a.test"]})");
  start();
  const auto answer = call("dns_connect", {{"server", ""}});
  ASSERT_TRUE(answer.ok()) << answer.error().message;
  EXPECT_EQ(answer.value()["server"], "10.9.8.7");
  EXPECT_EQ(answer.value()["zones"], 2);
  EXPECT_EQ(answer.value()["verified"], true);
  EXPECT_EQ(requests_to("/api/zones"), 2);
  EXPECT_EQ(read_table().rules.at(0).namespaces,
            (std::vector<std::string>{".ea.com", "ea.com", ".games.a.test", "games.a.test"}));
}

TEST_F(DnsCommands, AFaultyZoneReplyTakesTheBuiltInList) {
  SKIP_UNLESS_ROOT();
  // One label among the zones: the whole reply is refused.
  service.set_zones(200, R"({"zones":["a.test","localhost"]})");
  start();
  const auto answer = call("dns_connect", {{"server", "10.1.2.3"}});
  ASSERT_TRUE(answer.ok()) << answer.error().message;
  EXPECT_EQ(answer.value()["zones"], 49);
  const auto ns = read_table().rules.at(0).namespaces;
  // Each zone yields a dotted and a bare namespace, so 49 zones make 98 entries. Zone 48 fills
  // indexes 96 and 97, the bare form last.
  ASSERT_EQ(ns.size(), 98u);
  EXPECT_EQ(ns[0], "." + std::string(kBuiltinZones[0]));
  EXPECT_EQ(ns[97], std::string(kBuiltinZones[48]));
}

// Needs no root because the command is refused before any process starts.
TEST_F(DnsCommands, InvalidServerChangesNothing) {
  start();
  // No reply offers a usable dnsIp either: one has a leading space, one a leading zero, and one is
  // an error. Unlike the typed argument, the service's address is not trimmed into shape.
  const std::pair<int, const char*> replies[] = {
      {200, R"({"dnsIp":" 10.1.2.3","zones":["a.test"]})"},
      {200, R"({"dnsIp":"010.1.2.3"})"},
      {500, R"({"error":"down"})"},
  };
  for (const auto& [status, body] : replies) {
    service.set_zones(status, body);
    const auto answer = call("dns_connect", {{"server", "dns.example"}});
    ASSERT_FALSE(answer.ok()) << body;
    EXPECT_EQ(answer.error().message, "invalid_server") << body;
  }
  EXPECT_EQ(processes.runs(), 0);
  EXPECT_TRUE(events("talvo://dns").empty());
  // A refused argument is reported to the caller only; it is not kept as the last error, as a
  // failed change is.
  EXPECT_EQ(state->dns_state.get().last_error, std::nullopt);
}

TEST_F(DnsCommands, ACancelledPromptChangesNothingButStopsTheTunnel) {
  SKIP_UNLESS_ROOT();
  seed(old_rule());
  start();
  // A pipe name marks a tunnel as known, so the connect has one to stop. The stop count is 1 even
  // though the rule change then fails.
  state->tunnel.pipe_name.set("\\\\.\\pipe\\talvo-tunnel-00000000000000000000000000000001");
  const auto before = read_table();
  const auto log = server.dir() / "ps.log";
  processes.set("TALVO_PS_LOG", log.string());
  processes.set("TALVO_PS_UAC", "cancel");
  const auto answer = call("dns_connect", {{"server", "10.1.2.3"}});
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error().message, "uac_denied");
  EXPECT_EQ(read_table(), before);
  EXPECT_EQ(g_tunnel_stops, 1);
  EXPECT_EQ(state->dns_state.get().last_error, "uac_denied");
  const auto dns_events = events("talvo://dns");
  ASSERT_FALSE(dns_events.empty());
  EXPECT_EQ(dns_events.back()["lastError"], "uac_denied");
  EXPECT_EQ(requests_to("/api/panel/ips"), 0);
  // The prompt was refused: the inner script never ran, and a failed change
  // reads nothing back.
  std::ifstream in(log);
  const std::string runs((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(runs, "outer elevated 1\n");

  // The cancel setting is still in force, so the disconnect meets the same refusal and has to
  // leave the old rule in place.
  const auto off = call("dns_disconnect");
  ASSERT_FALSE(off.ok());
  EXPECT_EQ(off.error().message, "uac_denied");
  EXPECT_EQ(read_table(), before);
}

// The 3 comes from the inner script's catch block, and the outer script passes that exit code on.
// The change is not atomic: statements that ran before the failing one keep their effect.
TEST_F(DnsCommands, AFailingStatementStopsTheScriptWithFailed3) {
  SKIP_UNLESS_ROOT();
  seed(old_rule());
  start();
  processes.set("TALVO_PS_FAIL", "Add-DnsClientNrptRule");
  const auto answer = call("dns_connect", {{"server", "10.1.2.3"}});
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error().message, "failed:3");
  // The removal ran before the failing add; the cache was not cleared.
  const auto t = read_table();
  EXPECT_TRUE(t.rules.empty());
  EXPECT_EQ(t.cacheClears, 0u);
  EXPECT_EQ(state->dns_state.get().last_error, "failed:3");

  // The next success clears the error.
  processes.unset("TALVO_PS_FAIL");
  const auto again = call("dns_connect", {{"server", "10.1.2.3"}});
  ASSERT_TRUE(again.ok()) << again.error().message;
  EXPECT_EQ(again.value()["lastError"], nullptr);
}

TEST_F(DnsCommands, DisconnectRemovesOnlyOurRulesAndAnnouncesIt) {
  SKIP_UNLESS_ROOT();
  seed(old_rule());
  seed(foreign_rule());
  start();
  // Loads the seeded rule into the cached state, so the disconnect's read-back finds a change from
  // on to off. The event count is taken only after that has settled.
  ASSERT_TRUE(call("dns_status").ok());
  ASSERT_TRUE(app->wait_for([&] { return state->dns_state.get().active; }));
  const std::size_t before = events("talvo://dns").size();
  const auto answer = call("dns_disconnect");
  ASSERT_TRUE(answer.ok()) << answer.error().message;
  EXPECT_EQ(answer.value(), (json{{"active", false},
                                  {"server", nullptr},
                                  {"zones", 0},
                                  {"verified", nullptr},
                                  {"lastError", nullptr}}));
  EXPECT_EQ(read_table().rules, std::vector<platform::NrptRule>{foreign_rule()});
  // One from clearing lastError, one for the change the read-back found.
  EXPECT_EQ(events("talvo://dns").size(), before + 2);
  EXPECT_EQ(requests_to("/api/panel/ips"), 0);
  ASSERT_TRUE(app->wait_for([&] { return !state->tray_status_item.get()->enabled(); }));
  EXPECT_EQ(state->tray_status_item.get()->text(), "چیزی روشن نیست");
  EXPECT_EQ(app->tray_by_id("main")->tooltip(), "talvo — خاموش");
}

TEST_F(DnsCommands, StatusAnnouncesOnlyChanges) {
  start();
  // Nothing in the table: the state read back equals the cached one.
  const auto first = call("dns_status");
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first.value()["active"], false);
  EXPECT_TRUE(events("talvo://dns").empty());

  seed(old_rule());
  // The first call finds the new rule and announces it; the second reads the same state and must
  // stay silent, leaving one event in total.
  ASSERT_TRUE(call("dns_status").ok());
  ASSERT_TRUE(call("dns_status").ok());
  const auto dns_events = events("talvo://dns");
  ASSERT_EQ(dns_events.size(), 1u);
  EXPECT_EQ(dns_events[0]["server"], "10.0.0.1");
  EXPECT_EQ(dns_events[0]["zones"], 1);
}

TEST_F(DnsCommands, AMissingPowerShellIsAFailedTextAndReadsAsOff) {
  start();
  // Has to come after start(), which creates the environment and sets the working path.
  env->powershell = server.dir() / "no-such-powershell";
  const auto answer = call("dns_connect", {{"server", "10.1.2.3"}});
  ASSERT_FALSE(answer.ok());
  // rfind with position 0 tests for a prefix. The text after it depends on the system, so the test
  // only requires that there is some.
  EXPECT_EQ(answer.error().message.rfind("failed:", 0), 0u) << answer.error().message;
  EXPECT_NE(answer.error().message, "failed:");
  // The status query cannot run either. It still answers, as inactive, and keeps the error the
  // connect recorded.
  const auto status = call("dns_status");
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(status.value()["active"], false);
  EXPECT_EQ(status.value()["lastError"], answer.error().message);
}

TEST_F(DnsCommands, AChangeThatLeavesNoRuleAnswersInactiveWithoutAnError) {
  // A PowerShell that accepts every script and holds no rules.
  platform::testing::FakeProcesses fake;
  std::vector<std::string> scripts;
  std::mutex mu;
  // The encoded script is the last argument. The lock guards `scripts` in case the handler runs on
  // another thread than the test.
  fake.handler = [&](const platform::testing::FakeProcesses::Call& c) {
    std::lock_guard lock(mu);
    scripts.push_back(powershell::decode_encoded_command(c.argv.back()).value_or("?"));
    return platform::ProcessOutput{0, 0, "", ""};
  };
  start();
  env->processes = &fake;
  // Plants an earlier error, so that the null `lastError` below shows it was cleared and not
  // merely never set.
  set_dns_error(*app, "uac_denied");
  const auto answer = call("dns_connect", {{"server", "10.1.2.3"}});
  ASSERT_TRUE(answer.ok()) << answer.error().message;
  EXPECT_EQ(answer.value()["active"], false);
  EXPECT_EQ(answer.value()["lastError"], nullptr);
  std::lock_guard lock(mu);
  // Exactly two runs: the elevated change, then the query that reads the state back. The empty
  // query output is what makes the answer inactive.
  ASSERT_EQ(scripts.size(), 2u);
  EXPECT_EQ(scripts[0], elevated_outer_script(
                            elevated_inner_script(add_script({"a.test", "b.test"}, "10.1.2.3"))));
  EXPECT_EQ(scripts[1], query_script());
}

// The missing key is refused with an exact text that names both the argument and the command. A
// number given as `server` is refused as well.
TEST_F(DnsCommands, ArgumentsAreCheckedByTheTable) {
  start();
  const auto answer = call("dns_connect");
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error().message,
            "invalid args `server` for command `dns_connect`: command dns_connect missing "
            "required key server");
  EXPECT_FALSE(call("dns_ping", {{"server", 1}}).ok());
}

}  // namespace
}  // namespace talvo::dns::testing
