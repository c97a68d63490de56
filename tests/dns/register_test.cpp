/*
 * Covers registering the machine's address, from a single HTTP answer up to the background
 * watcher. map_register_response turns a status and body into a record, and the register_ip
 * command stamps it with a time, stores it and emits it as an event. The watcher reduces the
 * adapters to one signature string, and NetWatchState compares signatures and elapsed times to
 * decide what a tick does. Decisions are tested with made-up times and the whole loop with a fake
 * netlink and very short ticks.
 */
#include "src/dns/register.h"

#include <gtest/gtest.h>

#include <atomic>

#include "platform/testing/fake_netlink.h"
#include "tests/dns/dns_fixture.h"

namespace talvo::dns {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// For 401, 402 and 422 the status decides whatever the body says: a 401 with "vpn_detected" is
// still "login". For 403 and 409 the rows pair the status with an error code. Status 0 stands for
// no HTTP answer. In the failed cases the reason is the body's error if that is a string,
// otherwise "http_" and the status, so {"error": 5} with 500 gives "http_500".
TEST(Register, MapsTheServicesAnswer) {
  struct Case {
    int status;
    json data;
    const char* result;
    std::optional<std::string> reason;
  };
  const Case cases[] = {
      {200, json::object(), "ok", std::nullopt},
      {204, nullptr, "ok", std::nullopt},
      {401, {{"error", "vpn_detected"}}, "login", std::nullopt},
      {402, {{"error", "whatever"}}, "no_plan", std::nullopt},
      {422, nullptr, "vpn", std::nullopt},
      {403, {{"error", "no_subscription"}}, "no_plan", std::nullopt},
      {409, {{"error", "vpn_detected"}}, "vpn", std::nullopt},
      {0, {{"error", "network"}}, "failed", "network"},
      {500, {{"error", "too_many"}}, "failed", "too_many"},
      {500, nullptr, "failed", "http_500"},
      {500, {{"error", 5}}, "failed", "http_500"},
  };
  for (const auto& c : cases) {
    const RegisterResult r = map_register_response(c.status, c.data);
    EXPECT_EQ(r.result, c.result) << c.status << " " << c.data.dump();
    EXPECT_EQ(r.reason, c.reason) << c.status << " " << c.data.dump();
    // The mapping leaves the time unset; the command's answer has it filled in.
    EXPECT_EQ(r.at, std::nullopt);
  }
}

using RegisterApp = testing::DnsApp;

TEST_F(RegisterApp, WithoutASessionCookieNothingIsSent) {
  start({});
  const auto answer = call("register_ip");
  ASSERT_TRUE(answer.ok());
  EXPECT_EQ(answer.value()["result"], "login");
  EXPECT_EQ(answer.value()["reason"], nullptr);
  EXPECT_GT(answer.value()["at"].get<std::int64_t>(), 0);
  // The missing session is noticed before any request is made, yet the outcome is still announced
  // and stored like a real one.
  EXPECT_EQ(server.requests().size(), 0u);
  ASSERT_EQ(events(kRegisterEvent).size(), 1u);
  EXPECT_EQ(events(kRegisterEvent)[0], answer.value());
  EXPECT_EQ(state->register_state.get().result, "login");
}

TEST_F(RegisterApp, RegistersThroughTheApiAndKeepsTheOutcome) {
  start();
  // Taken before the call as a lower bound for the record's time, in the same unit and on the same
  // clock.
  const auto before = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  {
    // The reply is changed under the service's mutex, and the block ends the lock before the
    // command makes the request that uses it.
    std::lock_guard lock(service.mu);
    service.ips = http::testing::TestServer::response(409, R"({"error":"vpn_detected"})",
                                                      {"Content-Type: application/json"});
  }
  const auto answer = call("register_ip");
  ASSERT_TRUE(answer.ok());
  EXPECT_EQ(answer.value()["result"], "vpn");
  EXPECT_GE(answer.value()["at"].get<std::int64_t>(), before);
  const auto req = server.last_request();
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.target, "/api/panel/ips");
  EXPECT_EQ(req.body, "{}");
  EXPECT_EQ(req.header("cookie"), "ts=session");

  // A 401 ends the session; the next attempt sends nothing.
  {
    std::lock_guard lock(service.mu);
    service.ips =
        http::testing::TestServer::response(401, "{}", {"Content-Type: application/json"});
  }
  EXPECT_EQ(call("register_ip").value()["result"], "login");
  EXPECT_EQ(call("register_ip").value()["result"], "login");
  // Three calls but two requests: the 409 and the first 401 reached the server, and the third call
  // stopped at the missing session. Each of the three still sent its event.
  EXPECT_EQ(requests_to("/api/panel/ips"), 2);
  EXPECT_EQ(events(kRegisterEvent).size(), 3u);
}

TEST_F(RegisterApp, NoAnswerIsAFailedNetworkRecord) {
  start();
  // Dropping the connection leaves the client without any status, which must end as the same
  // record as status 0 in the mapping table.
  server.respond(
      [](const http::testing::Received&, http::testing::TestServer::Connection& c) { c.drop(); });
  const auto answer = call("register_ip");
  ASSERT_TRUE(answer.ok());
  EXPECT_EQ(answer.value()["result"], "failed");
  EXPECT_EQ(answer.value()["reason"], "network");
}

TEST(NetworkSignature, IPv4OutsideLoopbackSorted) {
  const std::vector<AdapterAddress> addresses = {
      {"wlan0", "192.168.1.20", true}, {"lo", "127.0.0.1", true},  {"eth0", "10.0.0.5", true},
      {"eth0", "fe80::1", false},      {"eth0", "10.0.0.4", true}, {"docker0", "127.5.0.1", true},
  };
  EXPECT_EQ(network_signature(addresses), "eth0=10.0.0.4;eth0=10.0.0.5;wlan0=192.168.1.20");
  EXPECT_EQ(network_signature({}), "");
}

TEST(NetWatch, DecidesEachTick) {
  using Clock = NetWatchState::Clock;
  using Step = NetWatchState::Step;
  const Clock::time_point t0{};
  NetWatchState w(t0, Timing{});
  // The first tick with an address counts as a change.
  EXPECT_EQ(w.tick(t0 + 15s, "eth0=10.0.0.4"), (Step{true, true, true}));
  // The intervals run from these reports, not from the tick that asked for the work. With both at
  // 19 s, the tick at 79 s is exactly 60 s later and does nothing; one millisecond more makes the
  // read-back due.
  w.registered(t0 + 19s);
  w.synced(t0 + 19s);
  // Steady: a read-back only after strictly more than 60 s.
  EXPECT_EQ(w.tick(t0 + 79s, "eth0=10.0.0.4"), (Step{}));
  EXPECT_EQ(w.tick(t0 + 79s + 1ms, "eth0=10.0.0.4"), (Step{false, false, true}));
  w.synced(t0 + 80s);
  // And a registration after strictly more than 900 s.
  EXPECT_EQ(w.tick(t0 + 919s, "eth0=10.0.0.4"), (Step{false, false, true}));
  // At 919 s exactly 900 s have passed since the registration at 19 s, so just the read-back was
  // due. One millisecond later the registration is due and brings a read-back with it, although
  // the last one was 1 ms ago.
  w.synced(t0 + 919s);
  EXPECT_EQ(w.tick(t0 + 919s + 1ms, "eth0=10.0.0.4"), (Step{false, true, true}));
  w.registered(t0 + 920s);
  w.synced(t0 + 920s);
  // A new address: pause, register, read back.
  EXPECT_EQ(w.tick(t0 + 935s, "eth0=10.0.0.4;wlan0=192.168.1.20"), (Step{true, true, true}));
  // A failed query (empty signature) is a change too.
  w.registered(t0 + 939s);
  // Neither interval has run out here, 11 s after the registration and 30 s after the last
  // read-back, so the changed signature alone causes the step.
  EXPECT_EQ(w.tick(t0 + 950s, ""), (Step{true, true, true}));
}

// The machine's network as the watcher sees it through netlink: loopback
// and one adapter with two IPv4 addresses.
struct Network {
  platform::testing::FakeNetlink net;
  Network() {
    const int lo = net.addLink({0, "lo", true, true, true});
    const int eth = net.addLink({0, "eth0", true, true});
    // addAddress returns an error that is false on success, hence EXPECT_FALSE. The higher IPv4
    // address is added first so that the expected signature depends on sorting.
    EXPECT_FALSE(net.addAddress(lo, *platform::IpPrefix::parse("127.0.0.1/8")));
    EXPECT_FALSE(net.addAddress(eth, *platform::IpPrefix::parse("10.0.0.9/24")));
    EXPECT_FALSE(net.addAddress(eth, *platform::IpPrefix::parse("10.0.0.4/24")));
    EXPECT_FALSE(net.addAddress(eth, *platform::IpPrefix::parse("2001:db8::1/64")));
  }
  // Counts link queries, which tells whether the watcher looked at the adapters at all.
  int queries() const { return net.faults.count("links"); }
};

TEST(AdapterAddresses, NamesEachIPv4AddressByItsLink) {
  Network n;
  const auto got = adapter_addresses(n.net);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(network_signature(*got), "eth0=10.0.0.4;eth0=10.0.0.9");
  // A failed address query must give no value, not an empty or partial list, even though the link
  // query still works.
  n.net.faults.failOn("addresses", platform::Error::make(platform::Errc::System, "netlink down"));
  EXPECT_EQ(adapter_addresses(n.net), std::nullopt);
}

TEST_F(RegisterApp, TheWatcherSleepsWhileTheModeIsOffAndRegistersOnceItIsOn) {
  Network n;
  start();
  // The fake network and the timing are put in place before the watcher is spawned, so its first
  // tick already uses them. The one-hour intervals keep periodic work out of the test, which
  // leaves the first active tick's change as the cause of the registration.
  env->netlink = &n.net;
  env->timing = Timing{10ms, 1ms, 1h, 1h};
  app->runtime().spawn(watch_network(*app), "watch_network");
  // Mode off: many ticks, no adapter query, no registration.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(n.queries(), 0);
  EXPECT_EQ(requests_to("/api/panel/ips"), 0);

  state->dns_state.with([](core::DnsStatus& s) { s.active = true; });
  ASSERT_TRUE(app->wait_for([&] { return requests_to("/api/panel/ips") == 1; }, 5s));
  EXPECT_GE(n.queries(), 1);
  // Its read-back found the machine off (no rule) and said so.
  ASSERT_TRUE(app->wait_for([&] { return !state->dns_state.get().active; }, 5s));
  // Counted after the mode went off, so any later query would mean that the watcher did not go
  // back to sleep.
  const int queries = n.queries();
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(n.queries(), queries);
  EXPECT_EQ(requests_to("/api/panel/ips"), 1);
}

}  // namespace
}  // namespace talvo::dns
