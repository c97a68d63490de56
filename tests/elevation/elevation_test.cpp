// Elevation as a user who is not root meets it: the stand-in PowerShell asks
// Debian's own pkexec, which asks Debian's own polkitd on a system bus of
// the test's own (tests/elevation/polkit-sandbox), whose rule answers yes, or
// no, for an unprivileged test user after a delay, as a person at the
// prompt would. Each outer test (root) runs a driver of its own (a disabled
// test of this program) as that user inside the sandbox, which makes the
// build tree reachable for that user at its own path wherever it lies. Needs
// root, pkexec, polkitd and dbus-daemon; skips with the reason elsewhere,
// and fails with it in CI.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/nrpt_table.h"
#include "platform/pipe.h"
#include "platform/testing/env_processes.h"
#include "platform/testing/shell.h"
#include "src/app/command_table.h"
#include "src/app/window_tray.h"
#include "src/core/app_state.h"
#include "src/dns/env.h"
#include "src/dns/powershell.h"
#include "src/dns/zones.h"
#include "src/framework/headless.h"
#include "src/tunnel_control/one_shot.h"
#include "src/tunnel_control/pipe_client.h"
#include "src/tunnel_control/tunnel_start.h"
#include "src/tunnel_control/tunnel_status.h"

namespace talvo::elevation_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using framework::Answer;
using nlohmann::json;
using platform::testing::EnvProcesses;

using platform::testing::env;
using platform::testing::eventually;
using platform::testing::Out;
using platform::testing::shell;
using platform::testing::trim;

const std::string kSandbox = TALVO_POLKIT_SANDBOX;
const std::string kBuildDir = TALVO_BUILD_DIR;
const std::string kService = std::string(TALVO_OUT_DIR) + "/resources/tunnel/talvo-tunnel";
// Where the sandbox's rule notes its answers, inside the sandbox.
const std::string kAnswers = "/run/dbus/talvo-sandbox/answers";

// Seconds since the epoch, as the rule writes them.
double now_seconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

struct Answered {
  double at = 0;
  std::string action;
  std::string answer;
};

std::vector<Answered> answers() {
  std::vector<Answered> out;
  std::ifstream in(kAnswers);
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    Answered a;
    if (words >> a.at >> a.action >> a.answer) out.push_back(a);
  }
  return out;
}

bool setuid_root(const char* path) {
  struct stat st {};
  return stat(path, &st) == 0 && st.st_uid == 0 && (st.st_mode & S_ISUID) != 0;
}

// A uid that no user of this machine has.
uid_t free_uid() {
  uid_t u = 61000 + static_cast<uid_t>(getpid() % 3000);
  while (getpwuid(u) != nullptr) ++u;
  return u;
}

std::string self_exe() { return fs::read_symlink("/proc/self/exe").string(); }

// Why another user could not run `program` inside the sandbox, or none. The
// sandbox opens the way down to the build tree; from the tree down, every
// folder and the program must let others through.
std::optional<std::string> closed_in_tree(const std::string& program) {
  std::error_code ec;
  const fs::path root = fs::canonical(kBuildDir, ec);
  const fs::path file = fs::canonical(program, ec);
  if (ec) return program + " is not there: " + ec.message();
  if (std::mismatch(root.begin(), root.end(), file.begin(), file.end()).first != root.end())
    return program + " lies outside the build tree " + root.string();
  for (fs::path p = file;; p = p.parent_path()) {
    struct stat st {};
    if (stat(p.c_str(), &st) != 0 || (st.st_mode & S_IXOTH) == 0)
      return p.string() + " lets no other user through: build with a umask such as 022";
    if (p == root) return std::nullopt;
  }
}

// The reason the sandbox cannot run here, or none.
std::optional<std::string> cannot_run() {
  if (geteuid() != 0) return "needs root (a system bus, polkitd and a test user of its own)";
  if (!setuid_root("/usr/bin/pkexec")) return "needs Debian's pkexec (setuid root)";
  for (const char* p : {"/usr/lib/polkit-1/polkitd", "/usr/bin/dbus-daemon", "/usr/bin/dbus-send",
                        "/usr/bin/setpriv", "/usr/bin/unshare"}) {
    if (access(p, X_OK) != 0) return std::string("needs ") + p;
  }
  if (shell("unshare --mount --pid --fork true").code != 0)
    return "cannot make a private mount and PID namespace";
  for (const std::string& program : {std::string(TALVO_POWERSHELL), kService, self_exe()}) {
    if (auto why = closed_in_tree(program)) return why;
  }
  return std::nullopt;
}

// In CI (CI=true, as root) every test here must run: whatever keeps one from
// running there is a fault of the setup, so it fails with the reason; on
// other machines it skips with it.
bool must_run() { return geteuid() == 0 && std::string(env("CI")) == "true"; }

#define SKIP_OR_FAIL(why)    \
  do {                       \
    if (must_run()) {        \
      FAIL() << (why);       \
    } else {                 \
      GTEST_SKIP() << (why); \
    }                        \
  } while (0)

// A folder of the test user's own.
struct UserDir {
  explicit UserDir(uid_t uid) {
    char tmpl[] = "/tmp/talvo-elevation-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) return;
    path = tmpl;
    fs::create_directories(path / "data");
    shell("chown -R " + std::to_string(uid) + ":" + std::to_string(uid) + " " + path.string());
  }
  ~UserDir() {
    if (!path.empty()) fs::remove_all(path);
  }
  UserDir(const UserDir&) = delete;
  UserDir& operator=(const UserDir&) = delete;
  fs::path path;
};

// Runs `command` inside the sandbox, with the build tree reachable for the
// test user at its own path; `prefix` goes before it (an `ip netns exec`).
Out in_sandbox(uid_t uid, const std::string& answer, const std::string& delay,
               const std::string& command, const std::string& prefix = "") {
  return shell(kSandbox + " --answer " + answer + " --delay " + delay + " --uid " +
               std::to_string(uid) + " --action " + TALVO_TUNNEL_POLICY + " --reach " + kBuildDir +
               " -- " + prefix + " " + command);
}

// Runs one driver as the test user inside the sandbox.
Out run_driver(uid_t uid, const std::string& answer, const std::string& delay,
               const std::string& driver, const fs::path& dir,
               const std::map<std::string, std::string>& vars = {},
               const std::string& prefix = "") {
  const std::string u = std::to_string(uid);
  std::string environment =
      "PATH=/usr/bin:/bin HOME=/run/dbus/talvo-sandbox/home USER=talvo-test"
      " LOGNAME=talvo-test TALVO_ELEVATION_DIR=" +
      dir.string();
  for (const auto& [k, v] : vars) environment += " " + k + "=" + v;
  return in_sandbox(uid, answer, delay,
                    "setpriv --reuid=" + u + " --regid=" + u + " --init-groups env -i " +
                        environment + " " + self_exe() +
                        " --gtest_also_run_disabled_tests"
                        " --gtest_filter=ElevationDriver.DISABLED_" +
                        driver,
                    prefix);
}

void expect_passed(const Out& driver) {
  EXPECT_EQ(driver.code, 0) << driver.text;
  EXPECT_NE(driver.text.find("[  PASSED  ] 1 test"), std::string::npos) << driver.text;
}

// The desktop program's command table on the headless framework, as the
// test user, with the system's pipe folder and policy table.
struct Desktop {
  explicit Desktop(const fs::path& dir) {
    const fs::path data = dir / "data";
    processes.set("XDG_DATA_HOME", (dir / "xdg").string());
    tunnel_control::TunnelSettings tunnel;
    tunnel.control.processes = &processes;
    tunnel.control.child_env = processes.environment();
    tunnel.timing.watch_interval = 500ms;
    framework::AppBuilder b;
    b.invoke_handler(app::command_handler(tunnel)).setup([this, data, tunnel](framework::App& a) {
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
    app = std::make_unique<framework::HeadlessApp>(b.take(), config, o);
  }

  Answer call(const std::string& name, json args = json::object()) {
    auto a = app->invoke(name, std::move(args), 120s);
    EXPECT_TRUE(a.has_value()) << name << " did not answer";
    return a ? *a : Answer(framework::fail("no answer"));
  }
  std::vector<json> events() {
    std::vector<json> out;
    for (const auto& [n, p] : app->events()) {
      if (n == tunnel_control::kTunnelEvent) out.push_back(p);
    }
    return out;
  }

  EnvProcesses processes;
  std::shared_ptr<core::AppState> state;
  std::unique_ptr<framework::HeadlessApp> app;
};

json game_session(const std::string& server_pub, const std::string& endpoint) {
  return json{{"device",
               {{"deviceId", "dev-elevation"},
                {"address", "10.8.0.2/32"},
                {"dns", "10.8.0.1"},
                {"server", {{"publicKey", server_pub}, {"endpoint", endpoint}}}}},
              {"game", {{"id", "g1"}, {"name", "Game"}, {"processes", {"game.exe"}}}},
              {"exitGraceSec", 5},
              {"waitForGameSec", 120}};
}

// A program to start elevated (its short name fits the 15 bytes that Linux
// keeps of it): notes who runs it, then lives on for a while
// after the stand-in has gone.
fs::path write_target(const fs::path& dir) {
  const fs::path target = dir / "elev-target";
  std::ofstream(target) << "#!/bin/sh\n"
                        << "id -u >" << (dir / "uid.part").string() << " && mv "
                        << (dir / "uid.part").string() << " " << (dir / "uid").string() << "\n"
                        << "sleep 2\n"
                        << "echo alive >" << (dir / "alive").string() << "\n";
  fs::permissions(target, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
  return target;
}

bool running_named(const std::string& comm) {
  for (const auto& e : fs::directory_iterator("/proc")) {
    std::ifstream in(e.path() / "comm");
    std::string name;
    if (std::getline(in, name) && name == comm) return true;
  }
  return false;
}

// ---- The outer tests (root).

class Elevation : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = cannot_run()) SKIP_OR_FAIL(*why);
    dir = std::make_unique<UserDir>(uid);
    ASSERT_FALSE(dir->path.empty());
  }
  uid_t uid = free_uid();
  std::unique_ptr<UserDir> dir;
};

// A refusal after two seconds at the prompt: the launch and the elevated
// runner answer as a cancelled prompt once it is known, and the tunnel
// start publishes uac_denied at once.
TEST_F(Elevation, ARefusedPromptIsACancelledOneAndNothingRuns) {
  expect_passed(run_driver(uid, "no", "2", "Refused", dir->path));
  EXPECT_FALSE(fs::exists(dir->path / "uid")) << "the refused program ran";
}

// Consent after a second: the program runs as root before the launch
// returns and outlives the stand-in; the elevated runner's script changes
// the system's policy table.
TEST_F(Elevation, AConsentedPromptRunsTheProgramAsRoot) {
  expect_passed(run_driver(uid, "yes", "1", "Consented", dir->path));
}

// The desktop program's tunnel start as the test user, through the real
// stand-in, pkexec and polkitd: the session comes up in a network namespace
// and a ping goes through the tunnel to a wireguard-go server.
TEST_F(Elevation, ATunnelSessionForAUserWhoIsNotRoot) {
  for (const char* tool : {"ip", "wg", "wireguard-go", "ping"}) {
    if (shell(std::string("command -v ") + tool).code != 0)
      SKIP_OR_FAIL(std::string("needs ") + tool);
  }
  if (access("/dev/net/tun", R_OK | W_OK) != 0) SKIP_OR_FAIL("no /dev/net/tun");
  const std::string tag = std::to_string(getpid());
  const std::string nsC = "elC" + tag, nsS = "elS" + tag, vc = "elc" + tag, vs = "els" + tag;
  const std::string wg = "elw" + tag;
  auto cleanup = [&] {
    for (const auto& ns : {nsC, nsS}) shell("ip netns pids " + ns + " | xargs -r kill -9");
    shell("ip netns del " + nsC + "; ip netns del " + nsS);
    fs::remove("/var/run/wireguard/" + wg + ".sock");
    std::ifstream names(dir->path / "pipes");
    for (std::string name; std::getline(names, name);) {
      if (auto path = platform::pipeSocketPath(name)) fs::remove(*path);
    }
  };
  // However the test ends, a failed assertion or an exception included.
  struct AtEnd {
    std::function<void()> run;
    ~AtEnd() { run(); }
  } at_end{cleanup};
  Out r = shell("ip netns add " + nsC + " && ip netns add " + nsS + " && ip link add " + vc +
                " netns " + nsC + " type veth peer name " + vs + " netns " + nsS + " && ip -n " +
                nsC + " addr add 10.198.0.1/24 dev " + vc + " && ip -n " + nsS +
                " addr add 10.198.0.2/24 dev " + vs + " && ip -n " + nsC +
                " link set lo up && ip -n " + nsS + " link set lo up && ip -n " + nsC +
                " link set " + vc + " up && ip -n " + nsS + " link set " + vs + " up");
  if (r.code != 0) FAIL() << r.text;
  // The device's key, made by the service's key verb as the user, as the
  // page's first step would (in the sandbox, where the user reaches the
  // service); the server learns its public half directly.
  const std::string u = std::to_string(uid);
  const fs::path key_file = dir->path / "data" / "tunnel.key";
  Out key = in_sandbox(uid, "no", "0",
                       "setpriv --reuid=" + u + " --regid=" + u +
                           " --clear-groups env -i XDG_DATA_HOME=" + (dir->path / "xdg").string() +
                           " " + kService + " key --file " + key_file.string());
  // The key verb answers one line; the sandbox's own messages may stand
  // around it in the joined output.
  json key_answer;
  std::istringstream key_lines(key.text);
  for (std::string line; std::getline(key_lines, line);) {
    json parsed = json::parse(line, nullptr, false);
    if (parsed.is_object()) key_answer = std::move(parsed);
  }
  if (!key_answer.is_object()) FAIL() << "the key verb did not answer with JSON: " << key.text;
  const std::string server_priv = trim(shell("wg genkey").text);
  const std::string server_pub = trim(shell("echo " + server_priv + " | wg pubkey").text);
  std::ofstream(dir->path / "server.key") << server_priv << "\n";
  fs::permissions(dir->path / "server.key", fs::perms::owner_read | fs::perms::owner_write);
  shell("ip netns exec " + nsS + " wireguard-go " + wg);
  r = shell("ip netns exec " + nsS + " wg set " + wg + " private-key " +
            (dir->path / "server.key").string() + " listen-port 51820 peer " +
            key_answer.value("publicKey", "none") + " allowed-ips 10.8.0.2/32 && ip -n " + nsS +
            " addr add 10.8.0.1/24 dev " + wg + " && ip -n " + nsS + " link set " + wg + " up");
  if (r.code != 0) FAIL() << key.text << r.text;
  Out driver = run_driver(uid, "yes", "0", "Tunnel", dir->path,
                          {{"TALVO_ELEVATION_SERVER_PUB", server_pub}}, "ip netns exec " + nsC);
  expect_passed(driver);
  EXPECT_NE(shell("ip -n " + nsC + " link show talvo").code, 0) << "the adapter stayed";
  if (HasFailure()) {
    std::printf("--- tunnel.log\n%s\n",
                shell("cat " + (dir->path / "data/tunnel.log").string()).text.c_str());
  }
}

// ---- The drivers (the test user, inside the sandbox).

fs::path driver_dir() { return env("TALVO_ELEVATION_DIR"); }

TEST(ElevationDriver, DISABLED_Refused) {
  const fs::path dir = driver_dir();
  ASSERT_FALSE(dir.empty()) << "run by the outer test only";
  ASSERT_NE(geteuid(), 0u);
  EnvProcesses processes;
  const dns::PowerShell ps{processes, TALVO_POWERSHELL};

  // The launch shape: answered as a cancelled prompt, once the answer is in.
  const fs::path target = write_target(dir);
  const double before = now_seconds();
  const dns::PsOutcome launch = dns::run_powershell(
      ps, tunnel_control::launch_script(tunnel_control::draw_pipe_name(), getpid(),
                                        (dir / "t.log").string(), target.string()));
  const double after = now_seconds();
  EXPECT_EQ(launch.error.value_or("ok"), "uac_denied");
  std::vector<Answered> a = answers();
  ASSERT_EQ(a.size(), 1u) << "one prompt";
  EXPECT_EQ(a[0].answer, "no");
  EXPECT_GE(a[0].at, before + 1.5) << "the rule's two seconds";
  EXPECT_LE(a[0].at, after) << "the launch returned before the prompt was answered";
  EXPECT_LT(after - a[0].at, 2.0);

  // The elevated runner of game DNS mode.
  const dns::PsOutcome off = dns::run_powershell_elevated(ps, dns::off_script());
  EXPECT_EQ(off.error.value_or("ok"), "uac_denied");
  a = answers();
  ASSERT_EQ(a.size(), 2u);
  EXPECT_EQ(a[1].action, "org.freedesktop.policykit.exec");

  // The desktop program's tunnel start: uac_denied published and answered
  // within two seconds of the refusal; the tunnel's own action was asked.
  Desktop desktop(dir);
  ASSERT_TRUE(desktop.app->start().ok());
  const double start_at = now_seconds();
  Answer denied = desktop.call(
      "tunnel_start", json{{"session", game_session("AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=",
                                                    "10.198.0.2:51820")}});
  const double denied_at = now_seconds();
  ASSERT_FALSE(denied.ok());
  EXPECT_EQ(denied.error().message, "uac_denied");
  a = answers();
  ASSERT_EQ(a.size(), 3u);
  EXPECT_EQ(a[2].action, "app.talvo.desktop.tunnel") << "the action names the service's path";
  EXPECT_GE(a[2].at, start_at + 1.5);
  EXPECT_LT(denied_at - a[2].at, 2.0) << "uac_denied came late";
  const std::vector<json> e = desktop.events();
  ASSERT_FALSE(e.empty());
  EXPECT_EQ(e.back(), (json{{"error", "uac_denied"}, {"state", "off"}}));
  EXPECT_FALSE(tunnel_control::current_pipe(desktop.state->tunnel).has_value());
  // Nothing that was refused runs later.
  std::this_thread::sleep_for(500ms);
  EXPECT_FALSE(fs::exists(dir / "uid"));
}

TEST(ElevationDriver, DISABLED_Consented) {
  const fs::path dir = driver_dir();
  ASSERT_FALSE(dir.empty()) << "run by the outer test only";
  ASSERT_NE(geteuid(), 0u);
  EnvProcesses processes;
  const dns::PowerShell ps{processes, TALVO_POWERSHELL};

  // The launch returns once the program runs elevated, a second after the
  // launch began; the program runs as root and outlives the stand-in.
  const fs::path target = write_target(dir);
  const double before = now_seconds();
  const dns::PsOutcome launch = dns::run_powershell(
      ps, tunnel_control::launch_script(tunnel_control::draw_pipe_name(), getpid(),
                                        (dir / "t.log").string(), target.string()));
  const double after = now_seconds();
  ASSERT_TRUE(launch.ok()) << *launch.error;
  EXPECT_TRUE(running_named(target.filename().string()) || fs::exists(dir / "uid"))
      << "the launch returned before the program ran";
  const std::vector<Answered> a = answers();
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0].answer, "yes");
  EXPECT_GE(a[0].at, before + 0.5);
  EXPECT_LE(a[0].at, after) << "the launch returned before the prompt was answered";
  ASSERT_TRUE(eventually([&] { return fs::exists(dir / "uid"); }, 10s));
  std::ifstream uid_in(dir / "uid");
  std::string uid;
  std::getline(uid_in, uid);
  EXPECT_EQ(uid, "0");
  EXPECT_TRUE(eventually([&] { return fs::exists(dir / "alive"); }, 15s))
      << "the program did not outlive the stand-in";

  // The elevated runner: its script ran as root against the system's table.
  const dns::PsOutcome off = dns::run_powershell_elevated(ps, dns::off_script());
  EXPECT_TRUE(off.ok()) << *off.error;
  auto table = platform::readNrptTable(platform::kNrptTableFile);
  ASSERT_TRUE(table.ok()) << table.error().text;
  EXPECT_EQ(table.value().cacheClears, 1u);
}

TEST(ElevationDriver, DISABLED_Tunnel) {
  const fs::path dir = driver_dir();
  ASSERT_FALSE(dir.empty()) << "run by the outer test only";
  ASSERT_NE(geteuid(), 0u);
  Desktop desktop(dir);
  ASSERT_TRUE(desktop.app->start().ok());
  auto note_pipe = [&] {
    if (auto name = tunnel_control::current_pipe(desktop.state->tunnel))
      std::ofstream(dir / "pipes", std::ios::app) << *name << "\n";
  };
  auto last_state = [&] {
    auto e = desktop.events();
    return e.empty() || !e.back().is_object() ? std::string() : e.back().value("state", "");
  };
  const json session = game_session(env("TALVO_ELEVATION_SERVER_PUB"), "10.198.0.2:51820");
  Answer started = desktop.call("tunnel_start", json{{"session", session}});
  note_pipe();
  ASSERT_TRUE(started.ok()) << started.error().message;
  ASSERT_TRUE(tunnel_control::current_pipe(desktop.state->tunnel).has_value());
  Out ping = shell("ping -q -c 3 -i 0.2 -W 2 10.8.0.1");
  EXPECT_EQ(ping.code, 0) << ping.text;
  EXPECT_TRUE(eventually([&] { return last_state() == "connected"; }, 15s));
  const std::vector<Answered> a = answers();
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0].action, "app.talvo.desktop.tunnel");

  Answer stopped = desktop.call("tunnel_stop");
  ASSERT_TRUE(stopped.ok());
  EXPECT_EQ(stopped.value().value("state", ""), "stopped") << stopped.value();
  EXPECT_TRUE(eventually([] { return shell("ip link show talvo").code != 0; }, 15s));
}

}  // namespace
}  // namespace talvo::elevation_test
