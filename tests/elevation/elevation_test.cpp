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
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/nrpt_table.h"
#include "platform/pipe.h"
#include "platform/sid.h"
#include "platform/spawn.h"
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
#include "tests/dns/elevated_scripts.h"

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
const std::string kTunnelAction = "app.talvo.desktop.tunnel";
const std::string kDnsAction = "app.talvo.desktop.dns";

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
               std::to_string(uid) + " --action " + TALVO_TUNNEL_POLICY + " --action " +
               TALVO_DNS_POLICY + " --reach " + kBuildDir + " -- " + prefix + " " + command);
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

// What whoever may ask for the actions could try as root, with polkit saying
// yes to every prompt: the tunnel service's other verbs and runs for someone
// else, its log led into folders that are not the user's, and scripts for
// the stand-in that talvo's programs never send. Each fails, and the files
// of root and of another user stay exactly as they were; beside them, the
// stand-in's own start of the tunnel service runs it for the user who asked.
TEST_F(Elevation, WhatThePromptGrantsIsTheOneJobForTheUserWhoAsked) {
  const fs::path root_dir = dir->path / "root-owned";
  const fs::path other_dir = dir->path / "other";
  fs::create_directories(root_dir);
  fs::create_directories(other_dir);
  std::ofstream(root_dir / "victim") << "root's file\n";
  std::ofstream(other_dir / "tunnel.log") << "the other user's log\n";
  const std::string other = std::to_string(uid + 1);
  ASSERT_EQ(shell("chown -R " + other + ":" + other + " " + other_dir.string()).code, 0);
  chmod(root_dir.c_str(), 0755);
  chmod(other_dir.c_str(), 0755);
  struct Kept {
    fs::path path;
    struct stat st;
    std::string text;
  };
  auto look = [](const fs::path& p) {
    Kept k{p, {}, {}};
    lstat(p.c_str(), &k.st);
    std::ifstream in(p);
    k.text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return k;
  };
  const std::vector<Kept> kept = {look(root_dir / "victim"), look(other_dir / "tunnel.log")};
  auto listing = [](const fs::path& d) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(d)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  };
  struct AtEnd {
    fs::path pipes;
    ~AtEnd() {
      std::ifstream names(pipes);
      for (std::string name; std::getline(names, name);) {
        if (auto path = platform::pipeSocketPath(name)) fs::remove(*path);
      }
    }
  } at_end{dir->path / "pipes"};

  expect_passed(run_driver(uid, "yes", "0", "Attacks", dir->path, {{"TALVO_OTHER_UID", other}}));
  for (const Kept& k : kept) {
    const Kept now = look(k.path);
    EXPECT_EQ(now.text, k.text) << k.path;
    EXPECT_EQ(now.st.st_ino, k.st.st_ino) << k.path << " was replaced";
    EXPECT_EQ(now.st.st_mtim.tv_sec, k.st.st_mtim.tv_sec) << k.path;
    EXPECT_EQ(now.st.st_mtim.tv_nsec, k.st.st_mtim.tv_nsec) << k.path;
    EXPECT_EQ(now.st.st_uid, k.st.st_uid) << k.path;
  }
  EXPECT_EQ(listing(root_dir), std::vector<std::string>{"victim"});
  EXPECT_EQ(listing(other_dir), std::vector<std::string>{"tunnel.log"});
}

// ---- The drivers (the test user, inside the sandbox).

fs::path driver_dir() { return env("TALVO_ELEVATION_DIR"); }

// pkexec run as an attacker runs it: by hand, with any arguments.
Out pkexec(const std::string& program, const std::vector<std::string>& args) {
  std::string cmd = "/usr/bin/pkexec " + program;
  for (const auto& a : args) cmd += " '" + a + "'";
  return shell(cmd);
}

std::vector<std::string> encoded_args(const std::string& script) {
  return {"-NoProfile",       "-NonInteractive",
          "-ExecutionPolicy", "Bypass",
          "-WindowStyle",     "Hidden",
          "-EncodedCommand",  dns::encode_powershell_command(script)};
}

TEST(ElevationDriver, DISABLED_Attacks) {
  const fs::path dir = driver_dir();
  ASSERT_FALSE(dir.empty()) << "run by the outer test only";
  ASSERT_NE(geteuid(), 0u);
  const std::string own = platform::userSid(getuid());
  const std::string other = platform::userSid(std::stoul(env("TALVO_OTHER_UID")));
  const std::string me = std::to_string(getpid());
  const std::string victim = (dir / "root-owned" / "victim").string();
  int pipes = 0;
  // A pipe name of this run's own, noted for the outer test's clean-up.
  auto new_pipe = [&] {
    const std::string name = tunnel_control::draw_pipe_name();
    std::ofstream(dir / "pipes", std::ios::app) << name << "\n";
    ++pipes;
    return name;
  };
  auto socket_of = [](const std::string& name) { return *platform::pipeSocketPath(name); };
  size_t asked = 0;
  auto expect_asked = [&](const std::string& action, const std::string& what) {
    const std::vector<Answered> a = answers();
    ASSERT_EQ(a.size(), asked + 1) << what << ": one prompt";
    EXPECT_EQ(a.back().action, action) << what;
    ++asked;
  };

  // The tunnel service: usage errors before anything happens.
  {
    auto run = [&](const std::string& pipe, const std::string& parent, const std::string& sid,
                   const std::string& log) {
      return std::vector<std::string>{"run", pipe, "--parent", parent, "--sid", sid, "--log", log};
    };
    struct Case {
      std::string what;
      std::vector<std::string> args;
    };
    std::vector<Case> cases = {
        {"a key over root's file", {"key", "--file", victim}},
        {"root's file forgotten", {"key", "--file", victim, "--forget"}},
        {"a key in root's folder", {"key", "--file", (dir / "root-owned" / "k").string()}},
        {"root's file read as a configuration", {"check-conf", victim}},
        {"root as the user",
         run("--pipe=" + new_pipe(), me, "S-1-5-18", (dir / "root-owned" / "tunnel.log").string())},
        {"root by its Unix SID", run("--pipe=" + new_pipe(), me, "S-1-22-1-0", victim)},
        {"another user",
         run("--pipe=" + new_pipe(), me, other, (dir / "other" / "tunnel.log").string())},
        {"a parent of root's", run("--pipe=" + new_pipe(), "1", own, victim)},
    };
    for (const auto& c : cases) {
      const Out r = pkexec(kService, c.args);
      EXPECT_EQ(r.code, 2) << c.what << ": " << r.text;
      EXPECT_NE(r.text.find("\"ok\":false"), std::string::npos) << c.what << ": " << r.text;
      expect_asked(kTunnelAction, c.what);
    }
  }

  // The log led elsewhere by the user's own run: into root's folder, into
  // another user's, through a link in the user's own folder. The service
  // runs (its pipe is there once it is past the log) and writes no log.
  const fs::path link = dir / "data" / "link.log";
  fs::create_symlink(victim, link);
  std::vector<std::string> running;
  for (const std::string& log : {victim, (dir / "other" / "tunnel.log").string(), link.string()}) {
    const std::string pipe = new_pipe();
    auto started = platform::spawn(
        {"/usr/bin/pkexec", kService, "run", "--pipe", pipe, "--parent", me, "--sid", own, "--log",
         log},
        {platform::Stdio::Null, platform::Stdio::Null, platform::Stdio::Null, std::nullopt, {}});
    ASSERT_TRUE(started.ok());
    EXPECT_TRUE(eventually([&] { return fs::exists(socket_of(pipe)); }, 15s)) << log;
    expect_asked(kTunnelAction, log);
    running.push_back(pipe);
  }
  EXPECT_TRUE(fs::is_symlink(link));

  // The stand-in: every script but talvo's own refused, nothing started.
  for (const auto& [what, script] : dns::testing::scripts_refused_elevated(dir, kService)) {
    const Out r = pkexec(TALVO_POWERSHELL, encoded_args(script));
    EXPECT_EQ(r.code, 1) << what << ": " << r.text;
    EXPECT_NE(r.text.find("refused to run this script elevated"), std::string::npos)
        << what << ": " << r.text;
    expect_asked(kDnsAction, what);
  }
  // The launch of the service beside it, for run, is talvo's own: the
  // service runs as root for the user who asked (their SID, whatever the
  // stand-in's own uid is), and its log is theirs.
  const std::string pipe = new_pipe();
  const fs::path log = dir / "data" / "elevated.log";
  Out launched =
      pkexec(TALVO_POWERSHELL,
             encoded_args(tunnel_control::launch_script(pipe, getpid(), log.string(), kService)));
  EXPECT_EQ(launched.code, 0) << launched.text;
  expect_asked(kDnsAction, "the launch");
  EXPECT_TRUE(eventually([&] { return fs::exists(socket_of(pipe)); }, 15s));
  running.push_back(pipe);
  struct stat st {};
  EXPECT_TRUE(eventually([&] { return stat(log.c_str(), &st) == 0 && st.st_size > 0; }, 5s));
  EXPECT_EQ(st.st_uid, getuid());
  struct stat sock {};
  ASSERT_EQ(stat(socket_of(pipe).c_str(), &sock), 0);
  EXPECT_EQ(sock.st_uid, getuid()) << "the pipe is the user's";
  // A later --sid in the launch's text is the service's to refuse.
  const std::string sneaked = new_pipe();
  Out sneak = pkexec(TALVO_POWERSHELL,
                     encoded_args(dns::testing::launch_of(
                         kService, "run --pipe \"" + sneaked + "\" --parent " + me + " --sid \"",
                         "\" --sid S-1-5-18 --log \"" + victim + "\"")));
  expect_asked(kDnsAction, "a launch with root's SID after the user's");
  std::this_thread::sleep_for(500ms);
  EXPECT_FALSE(fs::exists(socket_of(sneaked))) << sneak.text;

  // Nothing that was refused ran: no program's mark, no policy table.
  EXPECT_FALSE(fs::exists(dir / "ran"));
  for (const auto& e : fs::directory_iterator(dir)) {
    EXPECT_NE(e.path().filename().string().rfind("touched", 0), 0u) << e.path();
  }
  EXPECT_FALSE(fs::exists(platform::kNrptTableFile));

  // The runs that did start end at the user's word.
  for (const std::string& name : running) {
    auto reply = tunnel_control::pipe_request(name, json{{"cmd", "stop"}}, 5);
    EXPECT_TRUE(reply.ok()) << name << ": " << (reply.ok() ? "" : reply.error().message);
  }
}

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
  EXPECT_EQ(a[1].action, kDnsAction) << "the action names the stand-in's path";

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
  EXPECT_EQ(a[2].action, kTunnelAction) << "the action names the service's path";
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

  // Game DNS mode's rules through the elevated runner, under their own
  // action: the add script's rule, then the off script's removal, as root
  // against the system's table.
  const dns::PsOutcome add =
      dns::run_powershell_elevated(ps, dns::add_script({"games.a.test"}, "10.1.2.3"));
  EXPECT_TRUE(add.ok()) << *add.error;
  auto table = platform::readNrptTable(platform::kNrptTableFile);
  ASSERT_TRUE(table.ok()) << table.error().text;
  ASSERT_EQ(table.value().rules.size(), 1u);
  EXPECT_EQ(table.value().rules[0].namespaces,
            (std::vector<std::string>{".games.a.test", "games.a.test"}));
  EXPECT_EQ(table.value().rules[0].nameServers, std::vector<std::string>{"10.1.2.3"});
  EXPECT_EQ(table.value().rules[0].comment, "talvo");
  const dns::PsOutcome off = dns::run_powershell_elevated(ps, dns::off_script());
  EXPECT_TRUE(off.ok()) << *off.error;
  table = platform::readNrptTable(platform::kNrptTableFile);
  ASSERT_TRUE(table.ok()) << table.error().text;
  EXPECT_TRUE(table.value().rules.empty());
  EXPECT_EQ(table.value().cacheClears, 2u);
  const std::vector<Answered> asked = answers();
  ASSERT_EQ(asked.size(), 3u);
  EXPECT_EQ(asked[1].action, kDnsAction);
  EXPECT_EQ(asked[2].action, kDnsAction);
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
  EXPECT_EQ(a[0].action, kTunnelAction);

  Answer stopped = desktop.call("tunnel_stop");
  ASSERT_TRUE(stopped.ok());
  EXPECT_EQ(stopped.value().value("state", ""), "stopped") << stopped.value();
  EXPECT_TRUE(eventually([] { return shell("ip link show talvo").code != 0; }, 15s));

  // The service's log, in the user's own folder and theirs as if they had
  // written it, begins with this run's first line.
  const fs::path log = dir / "data" / "tunnel.log";
  struct stat st {};
  ASSERT_EQ(stat(log.c_str(), &st), 0) << log;
  EXPECT_EQ(st.st_uid, geteuid());
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  std::ifstream in(log);
  std::string first;
  std::getline(in, first);
  EXPECT_NE(first.find("talvo-tunnel 0.2.0 ("), std::string::npos) << first;
  EXPECT_NE(first.find("starting, parent=" + std::to_string(getpid())), std::string::npos) << first;
}

}  // namespace
}  // namespace talvo::elevation_test
