// Tunnel control end to end: the program's command table drives the real
// tunnel service of this build, started through the stand-in PowerShell,
// in a network namespace of the test's own, with Debian's wireguard-go as
// the server in a second one. Needs root, ip, wg and wireguard-go; skips
// with the reason elsewhere.
//
// The service inherits the network namespace of whoever starts it, so the
// test runs its driver (the second test below) as a child of its own inside
// the client namespace.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "platform/pipe.h"
#include "platform/processes.h"
#include "platform/testing/env_processes.h"
#include "platform/testing/shell.h"
#include "src/app/command_table.h"
#include "src/app/window_tray.h"
#include "src/core/app_state.h"
#include "src/dns/env.h"
#include "src/framework/headless.h"
#include "src/tunnel_control/tunnel_status.h"

extern char** environ;

namespace talvo::tunnel_control {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using framework::Answer;
using nlohmann::json;

using platform::testing::env;
using platform::testing::eventually;
using platform::testing::Out;
using platform::testing::shell;
using platform::testing::trim;

const std::string kService = std::string(TALVO_OUT_DIR) + "/resources/tunnel/talvo-tunnel";

// The reason the end-to-end run cannot happen here, or none.
std::optional<std::string> cannot_run() {
  if (geteuid() != 0) return "needs root (network namespaces, a TUN device)";
  if (access("/dev/net/tun", R_OK | W_OK) != 0) return "no /dev/net/tun";
  for (const char* tool : {"ip", "wg", "wireguard-go", "ping"}) {
    if (shell(std::string("command -v ") + tool).code != 0) return std::string("needs ") + tool;
  }
  // A service whose session verb is not built says so on every run.
  Out run = shell(kService + " run --pipe x --parent 1 --sid S-1-5-18 --log /dev/null");
  if (run.text.find("not available in this build") != std::string::npos)
    return "the service's run verb is not in this build";
  return std::nullopt;
}

// The outer test: the two namespaces, a veth between them, then the driver
// in the client namespace.
TEST(TunnelEndToEnd, StartWatchGameExitStopQuitAndACancelledPrompt) {
  if (auto why = cannot_run()) GTEST_SKIP() << *why;
  const std::string tag = std::to_string(getpid());
  const std::string nsC = "tcC" + tag, nsS = "tcS" + tag, vc = "tcc" + tag, vs = "tcs" + tag;
  const std::string wg = "tcw" + tag;
  char tmpl[] = "/tmp/tunnelctl-e2e-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  Out r = shell("ip netns add " + nsC + " && ip netns add " + nsS + " && ip link add " + vc +
                " netns " + nsC + " type veth peer name " + vs + " netns " + nsS + " && ip -n " +
                nsC + " addr add 10.199.0.1/24 dev " + vc + " && ip -n " + nsS +
                " addr add 10.199.0.2/24 dev " + vs + " && ip -n " + nsC +
                " link set lo up && ip -n " + nsS + " link set lo up && ip -n " + nsC +
                " link set " + vc + " up && ip -n " + nsS + " link set " + vs + " up");
  auto cleanup = [&] {
    for (const auto& ns : {nsC, nsS}) shell("ip netns pids " + ns + " | xargs -r kill -9");
    shell("ip netns del " + nsC + "; ip netns del " + nsS);
    fs::remove("/var/run/wireguard/" + wg + ".sock");
  };
  if (r.code != 0) {
    cleanup();
    FAIL() << r.text;
  }
  // The server: wireguard-go in its namespace, its peer set by the driver
  // once the device's key exists.
  const std::string server_priv = trim(shell("wg genkey").text);
  const std::string server_pub = trim(shell("echo " + server_priv + " | wg pubkey").text);
  std::ofstream(dir + "/server.key") << server_priv << "\n";
  fs::permissions(dir + "/server.key", fs::perms::owner_read | fs::perms::owner_write);
  shell("ip netns exec " + nsS + " wireguard-go " + wg + " >" + dir + "/wireguard-go.log");
  r = shell("ip netns exec " + nsS + " wg set " + wg + " private-key " + dir +
            "/server.key listen-port 51820 && ip -n " + nsS + " addr add 10.8.0.1/24 dev " + wg +
            " && ip -n " + nsS + " link set " + wg + " up");
  if (r.code != 0) {
    cleanup();
    fs::remove_all(dir);
    FAIL() << r.text;
  }
  const std::string self = fs::read_symlink("/proc/self/exe");
  Out driver =
      shell("ip netns exec " + nsC + " env TALVO_E2E_DIR=" + dir + " TALVO_E2E_SERVER_NS=" + nsS +
            " TALVO_E2E_WG=" + wg + " TALVO_E2E_SERVER_PUB=" + server_pub + " " + self +
            " --gtest_also_run_disabled_tests"
            " --gtest_filter=TunnelEndToEnd.DISABLED_Driver");
  EXPECT_EQ(driver.code, 0) << driver.text;
  EXPECT_NE(driver.text.find("[  PASSED  ] 1 test"), std::string::npos) << driver.text;
  // Nothing of a session stays in the client namespace, and every service
  // ends by itself (a stopped service answers for a few seconds more).
  EXPECT_NE(shell("ip -n " + nsC + " link show talvo").code, 0) << "the adapter stayed";
  EXPECT_TRUE(eventually([&] { return trim(shell("ip netns pids " + nsC).text).empty(); }, 30s))
      << "a service did not end: " << shell("ip netns pids " + nsC).text;
  if (HasFailure()) {
    std::printf("--- driver\n%s\n--- tunnel.log\n%s\n", driver.text.c_str(),
                shell("cat " + dir + "/data/tunnel.log").text.c_str());
  }
  cleanup();
  // A service killed by the clean-up leaves its socket; the names are ours.
  std::ifstream names(dir + "/pipes");
  for (std::string name; std::getline(names, name);) {
    if (auto path = platform::pipeSocketPath(name)) fs::remove(*path);
  }
  fs::remove_all(dir);
}

using platform::testing::EnvProcesses;

// The driver, in the client namespace: the page's road of a tunnel game.
TEST(TunnelEndToEnd, DISABLED_Driver) {
  const fs::path dir = env("TALVO_E2E_DIR");
  ASSERT_FALSE(dir.empty()) << "run by the outer test only";
  const fs::path data = dir / "data";
  fs::create_directories(data);
  EnvProcesses processes;
  processes.set("TALVO_PS_NRPT", (dir / "nrpt.json").string());
  processes.set("XDG_DATA_HOME", (dir / "xdg").string());

  std::shared_ptr<core::AppState> state;
  TunnelSettings tunnel;
  tunnel.control.processes = &processes;
  tunnel.control.child_env = processes.environment();
  tunnel.timing.watch_interval = 500ms;
  framework::AppBuilder b;
  b.invoke_handler(app::command_handler(tunnel)).setup([&](framework::App& a) {
    state = std::make_shared<core::AppState>(nullptr, std::map<std::string, std::string>{}, data,
                                             TALVO_OUT_DIR);
    a.manage(state);
    auto dns = std::make_shared<dns::DnsEnv>();
    dns->processes = &processes;
    dns->powershell = TALVO_POWERSHELL;
    dns->resolve = [](const std::string&) { return std::nullopt; };
    a.manage(dns);
    return app::build_tray(a, tunnel);
  });
  framework::AppConfig config;
  config.windows.push_back({.label = "main", .visible = false});
  framework::HeadlessApp::Options o;
  o.local_data_dir = data;
  o.resource_dir = TALVO_OUT_DIR;
  auto app = std::make_unique<framework::HeadlessApp>(b.take(), config, o);
  ASSERT_TRUE(app->start().ok());
  auto call = [&](const std::string& name, json args = json::object()) {
    auto a = app->invoke(name, std::move(args), 120s);
    EXPECT_TRUE(a.has_value()) << name << " did not answer";
    return a ? *a : Answer(framework::fail("no answer"));
  };
  auto events = [&] {
    std::vector<json> out;
    for (const auto& [n, p] : app->events()) {
      if (n == kTunnelEvent) out.push_back(p);
    }
    return out;
  };
  // Each started service's pipe, for the outer test's clean-up.
  auto note_pipe = [&] {
    if (auto name = current_pipe(state->tunnel))
      std::ofstream(dir / "pipes", std::ios::app) << *name << "\n";
  };
  auto last_state = [&] {
    auto e = events();
    return e.empty() || !e.back().is_object() ? std::string() : e.back().value("state", "");
  };

  // The page's part before a start: the device's public key, which the
  // service's API would register; here the server learns it directly.
  Answer pub = call("tunnel_key");
  ASSERT_TRUE(pub.ok()) << pub.error().message;
  Out set = shell(std::string("ip netns exec ") + env("TALVO_E2E_SERVER_NS") + " wg set " +
                  env("TALVO_E2E_WG") + " peer " + pub.value().get<std::string>() +
                  " allowed-ips 10.8.0.2/32");
  ASSERT_EQ(set.code, 0) << set.text;

  const std::string game_exe = "tcg" + std::to_string(getpid()) + ".exe";
  const json session{
      {"device",
       {{"deviceId", "dev-e2e"},
        {"address", "10.8.0.2/32"},
        {"dns", "10.8.0.1"},
        {"server",
         {{"publicKey", env("TALVO_E2E_SERVER_PUB")}, {"endpoint", "10.199.0.2:51820"}}}}},
      {"game", {{"id", "g1"}, {"name", "Game"}, {"processes", {game_exe}}}},
      {"exitGraceSec", 5},
      {"waitForGameSec", 120}};

  // 1. Start: the session comes up, the watcher publishes connected once
  // traffic has made the handshake, the game runs and exits, and the
  // service's final state is published with its reason.
  Answer started = call("tunnel_start", json{{"session", session}});
  ASSERT_TRUE(started.ok()) << started.error().message;
  note_pipe();
  EXPECT_TRUE(started.value().is_object()) << started.value();
  ASSERT_TRUE(current_pipe(state->tunnel).has_value());
  Out ping = shell("ping -q -c 3 -i 0.2 -W 2 10.8.0.1");
  EXPECT_EQ(ping.code, 0) << ping.text;
  EXPECT_TRUE(eventually([&] { return last_state() == "connected"; }, 15s));
  const std::string exe = (dir / game_exe).string();
  ASSERT_EQ(shell("cp /bin/sleep " + exe).code, 0);
  pid_t game = -1;
  char* argv[] = {const_cast<char*>(exe.c_str()), const_cast<char*>("600"), nullptr};
  ASSERT_EQ(posix_spawn(&game, exe.c_str(), nullptr, nullptr, argv, environ), 0);
  EXPECT_TRUE(eventually(
      [&] {
        auto e = events();
        return !e.empty() && e.back().is_object() && e.back().value("gameRunning", false);
      },
      15s));
  kill(game, SIGKILL);
  waitpid(game, nullptr, 0);
  ASSERT_TRUE(eventually([&] { return last_state() == "stopped"; }, 30s));
  EXPECT_EQ(events().back().value("stopReason", ""), "game_exited") << events().back();
  const size_t after_end = events().size();
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(events().size(), after_end) << "the watcher went on after the session ended";

  // 2. tunnel_stop ends a running session (the next start finds the ended
  // service stopped or gone and launches a new one).
  started = call("tunnel_start", json{{"session", session}});
  ASSERT_TRUE(started.ok()) << started.error().message;
  note_pipe();
  Answer stopped = call("tunnel_stop");
  ASSERT_TRUE(stopped.ok());
  EXPECT_EQ(stopped.value().value("state", ""), "stopped") << stopped.value();
  EXPECT_EQ(stopped.value().value("stopReason", ""), "user") << stopped.value();
  EXPECT_FALSE(current_pipe(state->tunnel).has_value());
  EXPECT_TRUE(eventually([] { return shell("ip link show talvo").code != 0; }, 15s));

  // 3. A cancelled elevation prompt.
  processes.set("TALVO_PS_UAC", "cancel");
  const size_t before_denied = events().size();
  Answer denied = call("tunnel_start", json{{"session", session}});
  ASSERT_FALSE(denied.ok());
  EXPECT_EQ(denied.error().message, "uac_denied");
  {
    // The start publishes its refusal. The watcher of the stopped session
    // may still be due for its next poll, which finds the pipe name
    // forgotten and publishes a plain off: that is the only status allowed
    // to follow the refusal.
    const std::vector<json> e = events();
    const json refusal{{"error", "uac_denied"}, {"state", "off"}};
    auto at = std::find(e.begin() + static_cast<std::ptrdiff_t>(before_denied), e.end(), refusal);
    ASSERT_NE(at, e.end()) << "no refusal published";
    for (auto it = at + 1; it != e.end(); ++it) EXPECT_EQ(*it, (json{{"state", "off"}}));
  }
  EXPECT_FALSE(current_pipe(state->tunnel).has_value());
  processes.unset("TALVO_PS_UAC");

  // 4. The tray's quit ends a running session before the program ends.
  started = call("tunnel_start", json{{"session", session}});
  ASSERT_TRUE(started.ok()) << started.error().message;
  note_pipe();
  ASSERT_EQ(shell("ip link show talvo").code, 0);
  app->click_menu_item("main", "quit");
  ASSERT_TRUE(app->wait_for([&] { return app->exit_code().has_value(); }, 60s));
  EXPECT_EQ(*app->exit_code(), 0);
  EXPECT_EQ(last_state(), "stopped");
  EXPECT_TRUE(eventually([] { return shell("ip link show talvo").code != 0; }, 15s));

  // The private key never showed in an event.
  for (const auto& e : events()) EXPECT_EQ(e.dump().find("privateKey"), std::string::npos) << e;
}

}  // namespace
}  // namespace talvo::tunnel_control
