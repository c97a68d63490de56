// The whole local road as scripts/run --local puts it together, inside an
// outer network namespace of the test's own so that nothing touches this
// machine's network: the network side (scripts/local/net), the run's
// authority (scripts/local/ca), the local service (the page mock's answers
// over HTTPS on loopback) and the program's test variant pointed at it, its
// page driven through the automation socket. It signs in with the code the
// service prints, turns the local DNS game on and sees a lookup of a game
// name from another process (glibc with the name-service module) answer
// through the run's DNS server, turns it off again, and ends everything:
// nothing of the run is left. As a user who is not root it plays the
// tunnel game through pkexec and polkitd: the session comes up, the
// stand-in game's traffic reaches the server, and closing the game ends
// the session by itself once the grace is over. Needs root, Xvfb, node
// with the page's packages; skips without them.

#include <fcntl.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <fstream>
#include <regex>
#include <sstream>

#include "platform/testing/shell.h"
#include "tests/desktop/desktop_fixture.h"

namespace {

using namespace std::chrono_literals;
using namespace talvo::desktop_testing;
using talvo::platform::testing::eventually;
using talvo::platform::testing::have;
using talvo::platform::testing::Out;
using talvo::platform::testing::shell;
using talvo::platform::testing::trim;

const std::string kHost = "127.0.39.10";
const std::string kBase = "https://" + kHost + ":8443";

std::string q(const std::string& s) { return "'" + s + "'"; }

// The page of the program's test variant, as the road drives it.
class RoadPage : public Desktop {
 protected:
  // Signs in with any mobile number and the code the service printed in
  // its log; true once the catalogue shows `game`.
  void sign_in(const fs::path& api_log, const std::string& game) {
    ASSERT_TRUE(wait_for("return !!document.querySelector('#root .auth .welcome');", 30s))
        << page_text();
    eval("document.querySelectorAll('.welcome-actions button')[1].click(); return true;");
    ASSERT_TRUE(wait_for("return document.querySelectorAll('.auth-card input').length === 1;", 10s))
        << page_text();
    const std::string set =
        "const set = (el, v) => { Object.getOwnPropertyDescriptor(HTMLInputElement.prototype,"
        "  'value').set.call(el, v); el.dispatchEvent(new Event('input', { bubbles: true })); };";
    eval(set +
         "set(document.querySelector('.auth-card input'), '09351234567');"
         "document.querySelector('.auth-card button[type=submit]').click(); return true;");
    ASSERT_TRUE(wait_for("return !!document.querySelector('.code-field input');", 20s))
        << page_text();
    std::smatch m;
    const std::string api_text = read_file(api_log);
    ASSERT_TRUE(
        std::regex_search(api_text, m, std::regex("sign-in code of this run is ([0-9]{4})")))
        << api_text;
    eval(set + "set(document.querySelector('.code-field input'), '" + m[1].str() +
         "');"
         "const b = document.querySelector('.auth-card button[type=submit]'); if (b) b.click();"
         " return true;");
    ASSERT_TRUE(
        wait_for("return !!document.querySelector('.game-cell[data-game=\"" + game + "\"]');", 60s))
        << "no catalogue after sign-in: " << page_text();
  }
};

class LocalRoad : public RoadPage {
 protected:
  // Who the run belongs to: root here, the test user where the road is
  // walked as one.
  virtual uid_t owner() const { return 0; }

  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root (network namespaces, a TUN device)";
    for (const char* tool : {"ip", "node", "openssl", "getent", "unshare", "nsenter", "setsid"})
      if (!have(tool)) GTEST_SKIP() << "needs " << tool;
    if (!fs::exists(TALVO_ROLLDOWN)) GTEST_SKIP() << "needs the page's packages (scripts/setup)";
    // The whole test, and all it starts, in the outer namespace.
    outer_ = "tlro" + std::to_string(getpid());
    ASSERT_EQ(shell("ip netns add " + outer_ + " && ip -n " + outer_ + " link set lo up").code, 0);
    int ns = open(("/run/netns/" + outer_).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(ns, 0);
    host_ns_ = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    ASSERT_EQ(setns(ns, CLONE_NEWNET), 0) << std::strerror(errno);
    close(ns);

    Desktop::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    state_ = root_ / "state";
    fs::create_directories(state_);
    fs::permissions(root_, fs::perms::owner_all | fs::perms::others_exec | fs::perms::group_exec);
    const std::string u = std::to_string(owner());
    ASSERT_EQ(shell("chown " + u + ":" + u + " " + q(state_)).code, 0);
    fs::permissions(state_, fs::perms::owner_all | fs::perms::others_exec | fs::perms::group_exec);

    Out up =
        shell("SUDO_UID=" + u + " SUDO_GID=" + u +
              " TALVO_LOCAL_SERVER=" TALVO_LOCAL_SERVER_BIN " " TALVO_SCRIPTS "/local/net up " +
              q(state_));
    ASSERT_EQ(up.code, 0) << up.text;
    net_up_ = true;
    Out ca = shell(TALVO_SCRIPTS "/local/ca " + q(state_) + " " + kHost);
    ASSERT_EQ(ca.code, 0) << ca.text;
    Out bundle =
        shell(std::string(TALVO_ROLLDOWN) + " " TALVO_SOURCE "/ui/src/mock/local/server.ts -o " +
              q((root_ / "server.mjs").string()) + " -p node -f esm --log-level silent");
    ASSERT_EQ(bundle.code, 0) << bundle.text;
    writeHive();
    // The run's files are its user's, as scripts/run --local makes them.
    ASSERT_EQ(shell("chown -R " + u + ":" + u + " " + q(state_) + " && chmod -R go+rX " +
                    q(state_) + " && chmod 0644 " + q((root_ / "server.mjs").string()))
                  .code,
              0);

    api_ = Process({"/usr/bin/setpriv", "--reuid=" + u, "--regid=" + u, "--clear-groups",
                    *find_program("node"), (root_ / "server.mjs").string(), "--state",
                    state_.string(), "--listen", kHost + ":8443"},
                   {"PATH=/usr/bin:/bin", "HOME=" + state_.string()}, apiLog());
    ASSERT_TRUE(api_.started());
    ASSERT_TRUE(waitLog(apiLog(), "sign-in code of this run is", 30s)) << read_file(apiLog());

    std::ifstream in(state_ / "net.json");
    std::stringstream text;
    text << in.rdbuf();
    net_ = json::parse(text.str());
    table_ = root_ / "nrpt.json";
    extra_env_ = {"TALVO_TEST_SERVICE_BASE=" + kBase,
                  "TALVO_TEST_CA_FILE=" + (state_ / "ca" / "ca.pem").string(),
                  "TALVO_PS_NRPT=" + table_.string(),
                  "TALVO_HIVE=" + (state_ / "hive.json").string(),
                  "TALVO_LOCAL_GAME_TARGET=" + net_["serverTunnelAddress"].get<std::string>() +
                      ":" + std::to_string(net_["gamePort"].get<int>())};
  }

  void TearDown() override {
    if (outer_.empty()) return;
    if (HasFailure()) {
      std::printf("--- api log\n%s\n--- program log\n%s\n", read_file(apiLog()).c_str(),
                  read_file(log()).c_str());
    }
    app_.kill_all();
    api_.kill_all();
    if (net_up_) shell(TALVO_SCRIPTS "/local/net down " + q(state_.string()));
    Desktop::TearDown();
    if (host_ns_ >= 0) {
      setns(host_ns_, CLONE_NEWNET);
      close(host_ns_);
    }
    shell("ip netns pids " + outer_ + " | xargs -r kill -9");
    shell("ip netns del " + outer_);
  }

  fs::path apiLog() const { return root_ / "api.log"; }

  bool waitLog(const fs::path& file, const std::string& what, std::chrono::seconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (read_file(file).find(what) != std::string::npos) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }

  std::string shown() {
    return page_text() + "\nprogram log:\n" + read_file(log()) + "\napi log:\n" +
           read_file(apiLog());
  }

  // The two local games "installed" as the detection finds them: an
  // uninstall key each whose folder holds the stand-in game.
  void writeHive() {
    json uninstall = json::object();
    for (const auto& [id, name, exe] :
         {std::tuple{"localdns", "Talvo Local DNS Game", "talvo-local-dns-game.exe"},
          std::tuple{"localtunnel", "Talvo Local Arena", "talvo-local-game.exe"}}) {
      const fs::path dir = state_ / "games" / id;
      fs::create_directories(dir);
      fs::copy_file(TALVO_LOCAL_GAME, dir / exe);
      uninstall[std::string("{talvo-") + id + "}"] = {{"DisplayName", name},
                                                      {"InstallLocation", dir.string()}};
    }
    json hive = {{"HKEY_LOCAL_MACHINE",
                  {{"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall", uninstall}}}};
    std::ofstream(state_ / "hive.json") << hive.dump(2);
  }

  // A lookup as any other program makes it: getent through glibc, with the
  // name-service module in its nsswitch.conf and the program's policy
  // table where the module reads it, in a mount namespace of its own.
  Out lookup(const std::string& name) {
    const fs::path lib = root_ / "nsslib";
    fs::create_directories(lib);
    fs::copy_file(TALVO_NSS_MODULE, lib / "libnss_talvo.so.2",
                  fs::copy_options::overwrite_existing);
    std::ofstream(root_ / "nsswitch.conf") << "hosts: files dns\n";
    shell("sh " TALVO_SOURCE "/packaging/nsswitch-entry add " +
          q((root_ / "nsswitch.conf").string()));
    std::ofstream(root_ / "resolv.conf") << "nameserver 192.0.2.53\noptions timeout:1 attempts:1\n";
    const std::string table = fs::exists(table_) ? table_.string() : "/dev/null";
    return shell("unshare -m sh -c " +
                 q("mount --make-rprivate / && mount --bind " + (root_ / "nsswitch.conf").string() +
                   " /etc/nsswitch.conf && mount --bind " + (root_ / "resolv.conf").string() +
                   " /etc/resolv.conf && mount -t tmpfs talvo-road /var/lib && mkdir -p "
                   "/var/lib/talvo-powershell && { [ ! -s " +
                   table + " ] || cp " + table +
                   " /var/lib/talvo-powershell/nrpt.json; } && LD_LIBRARY_PATH=" + lib.string() +
                   " getent ahostsv4 " + name));
  }

  std::string outer_;
  int host_ns_ = -1;
  fs::path state_, table_;
  bool net_up_ = false;
  Process api_;
  json net_;
};

TEST_F(LocalRoad, SignsInTurnsTheDnsGameOnAndOffAndLeavesNothing) {
  start();
  wait_loaded();

  sign_in(apiLog(), "localdns");
  if (HasFatalFailure()) return;

  // Before the DNS game is on, the game name does not answer through our server.
  const std::string dns = net_["dnsServer"];
  EXPECT_EQ(lookup("accounts.ea.com").text.find(dns), std::string::npos);

  eval("document.querySelector('.game-cell[data-game=\"localdns\"]').click(); return true;");
  ASSERT_TRUE(wait_for("return !!document.querySelector('.sheet .sheet-actions .btn-lg');", 10s))
      << shown();
  eval("document.querySelector('.sheet .sheet-actions .btn-lg').click(); return true;");
  ASSERT_TRUE(wait_for("return !!document.querySelector('.session-bar[data-mode=\"dns\"]');", 60s))
      << "the DNS game did not come on: " << shown();

  // Another program's lookup answers through the run's DNS server: the
  // name under a game zone resolves to that server's address.
  Out on = lookup("accounts.ea.com");
  EXPECT_EQ(on.code, 0) << on.text << shown();
  EXPECT_NE(on.text.find(dns), std::string::npos) << on.text;
  // The page's probe gets its answer from the server: the bar shows the ping.
  EXPECT_TRUE(
      wait_for("return /\u067e\u06cc\u0646\u06af DNS: \\d+ ms/.test("
               "(document.querySelector('.session-bar .bar-facts') || {}).textContent || '');",
               30s))
      << shown();

  eval("document.querySelector('.session-bar .bar-stop').click(); return true;");
  ASSERT_TRUE(wait_for("return !document.querySelector('.session-bar');", 60s))
      << "the DNS game did not go off: " << shown();
  EXPECT_EQ(lookup("accounts.ea.com").text.find(dns), std::string::npos);

  // The end of the run, as Ctrl-C ends it: the program, the service, the
  // network side; nothing of it is left.
  app_.kill_all();
  api_.kill_all();
  Out down = shell(TALVO_SCRIPTS "/local/net down " + q(state_.string()));
  EXPECT_EQ(down.code, 0) << down.text;
  net_up_ = false;
  const std::string id =
      trim(shell("printf %s " + q(state_.string()) + " | sha256sum | cut -c1-8").text);
  EXPECT_FALSE(fs::exists("/run/netns/talvo-local-" + id));
  EXPECT_EQ(shell("ip -o link show | grep -c tlvh").text, "0\n");
  EXPECT_EQ(shell("pgrep -f -- '[-]-state " + state_.string() + "' | wc -l").text, "0\n");
  EXPECT_FALSE(fs::exists(state_ / "net.json"));
  EXPECT_FALSE(fs::exists(state_ / "peer.sock"));
}

}  // namespace

// ---- The tunnel game, played as a user who is not root.

std::string self_exe() { return fs::read_symlink("/proc/self/exe").string(); }

uid_t free_uid() {
  uid_t u = 64000 + static_cast<uid_t>(getpid() % 1000);
  while (getpwuid(u) != nullptr) ++u;
  return u;
}

// What the control socket answers `line`, or "" when it cannot connect.
std::string ask(const std::string& path, const std::string& line) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::snprintf(sa.sun_path, sizeof sa.sun_path, "%s", path.c_str());
  std::string got;
  if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 &&
      send(fd, line.data(), line.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(line.size())) {
    char buf[512];
    ssize_t n;
    while (got.find("ok\n") == std::string::npos && got.find("error") == std::string::npos &&
           (n = recv(fd, buf, sizeof buf, 0)) > 0)
      got.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return got;
}

// The pids of this user's processes whose executable is named `name`.
std::vector<pid_t> processes_named(const std::string& name) {
  std::vector<pid_t> out;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string pid = e.path().filename();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code ec;
    const fs::path exe = fs::read_symlink(e.path() / "exe", ec);
    if (!ec && exe.filename() == name) out.push_back(std::stoi(pid));
  }
  return out;
}

class LocalRoadAsUser : public LocalRoad {
 protected:
  uid_t owner() const override { return uid_; }
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root (a system bus, polkitd and a test user)";
    struct stat st {};
    if (stat("/usr/bin/pkexec", &st) != 0 || st.st_uid != 0 || !(st.st_mode & S_ISUID))
      GTEST_SKIP() << "needs Debian's pkexec (setuid root)";
    for (const char* p : {"/usr/lib/polkit-1/polkitd", "/usr/bin/dbus-daemon", "/usr/bin/setpriv"})
      if (access(p, X_OK) != 0) GTEST_SKIP() << "needs " << p;
    if (access("/dev/net/tun", R_OK | W_OK) != 0) GTEST_SKIP() << "no /dev/net/tun";
    uid_ = free_uid();
    LocalRoad::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    chmod(apiLog().c_str(), 0644);
  }
  uid_t uid_ = 0;
};

TEST_F(LocalRoadAsUser, PlaysTheTunnelGameThroughPkexecAndClosingItEndsTheSession) {
  const std::string u = std::to_string(uid_);
  const std::string vars =
      "PATH=/usr/bin:/bin HOME=/run/dbus/talvo-sandbox/home USER=talvo-test LOGNAME=talvo-test"
      " TALVO_ROAD_STATE=" +
      state_.string() + " TALVO_ROAD_API_LOG=" + apiLog().string();
  // The test process is in the outer namespace already: the sandbox and the
  // driver in it are too.
  Out driver = shell(
      TALVO_POLKIT_SANDBOX " --answer yes --uid " + u +
      " --action " TALVO_TUNNEL_POLICY " --reach " TALVO_BUILD_DIR " -- setpriv --reuid=" + u +
      " --regid=" + u + " --init-groups env -i " + vars + " " + self_exe() +
      " --gtest_also_run_disabled_tests"
      " --gtest_filter=LocalRoadDriver.DISABLED_PlaysTheTunnelGame");
  EXPECT_EQ(driver.code, 0) << driver.text;
  EXPECT_NE(driver.text.find("[  PASSED  ] 1 test"), std::string::npos) << driver.text;
  // The session's adapter and the game are gone with it.
  EXPECT_NE(shell("ip link show talvo").code, 0) << "the adapter stayed";
  EXPECT_TRUE(processes_named("talvo-local-game.exe").empty());
}

class LocalRoadDriver : public RoadPage {};

// The bar's and the launcher's texts about the game, as the page words them.
constexpr const char* kGameRunning =
    "بازی بازه و ترافیکش از تونل talvo می‌ره.";
constexpr const char* kGameClosedHead = "بازی بسته شد؛ ";
constexpr const char* kGameExited = "بازی بسته شد؛ تونل هم خودش قطع شد و اینترنتت مثل قبل شد.";

TEST_F(LocalRoadDriver, DISABLED_PlaysTheTunnelGame) {
  const fs::path state = talvo::platform::testing::env("TALVO_ROAD_STATE");
  ASSERT_FALSE(state.empty()) << "run by the outer test only";
  ASSERT_NE(geteuid(), 0u);
  std::ifstream in(state / "net.json");
  std::stringstream text;
  text << in.rdbuf();
  const json net = json::parse(text.str());
  const std::string sock = net["peerSocket"];
  extra_env_ = {"TALVO_TEST_SERVICE_BASE=" + kBase,
                "TALVO_TEST_CA_FILE=" + (state / "ca" / "ca.pem").string(),
                "TALVO_PS_NRPT=" + (root_ / "nrpt.json").string(),
                "TALVO_HIVE=" + (state / "hive.json").string(),
                "TALVO_LOCAL_GAME_TARGET=" + net["serverTunnelAddress"].get<std::string>() + ":" +
                    std::to_string(net["gamePort"].get<int>())};
  start();
  wait_loaded();
  sign_in(talvo::platform::testing::env("TALVO_ROAD_API_LOG"), "localtunnel");
  if (HasFatalFailure()) return;
  auto shown = [&] {
    return page_text() + "\nprogram log:\n" + read_file(log()) + "\nlogs:\n" +
           shell("find " + root_.string() +
                 " -name '*.log' ! -name talvo.log -exec sh -c 'echo == $1; tail -40 $1' _ {} \\;; "
                 "cat /run/dbus/talvo-sandbox/answers")
               .text;
  };

  // Play: the sheet's button registers the device (the service adds it to
  // the server's peers), starts the game and asks for the tunnel through
  // pkexec.
  eval("document.querySelector('.game-cell[data-game=\"localtunnel\"]').click(); return true;");
  ASSERT_TRUE(wait_for("return !!document.querySelector('.sheet .sheet-actions .btn-lg');", 10s))
      << shown();
  eval("document.querySelector('.sheet .sheet-actions .btn-lg').click(); return true;");
  ASSERT_TRUE(
      wait_for("return !!document.querySelector('.session-bar[data-mode=\"tunnel\"]');", 90s))
      << "the tunnel session did not come up: " << shown();

  // The stand-in game's datagrams reach the server through the tunnel.
  std::string stats;
  const bool traffic = eventually(
      [&] {
        stats = ask(sock, "stats\n");
        return stats.find("game 10.66.0.") != std::string::npos &&
               stats.find("handshake=0") == std::string::npos;
      },
      60s);
  EXPECT_TRUE(traffic) << stats << shown();
  const std::vector<pid_t> game = processes_named("talvo-local-game.exe");
  ASSERT_EQ(game.size(), 1u) << shown();

  // While it runs the bar says so.
  EXPECT_TRUE(
      wait_for("return (document.querySelector('.session-bar') || {}).textContent"
               "?.includes('" +
                   std::string(kGameRunning) + "') === true;",
               30s))
      << "the bar does not see the game: " << shown();

  // The game is closed: the bar counts the grace down, then the session ends
  // by itself, the adapter goes with it, and the page says why it ended.
  ASSERT_EQ(kill(game[0], SIGTERM), 0) << std::strerror(errno);
  EXPECT_TRUE(eventually([] { return processes_named("talvo-local-game.exe").empty(); }, 20s))
      << "the game did not end";
  EXPECT_TRUE(wait_for("return /" + std::string(kGameClosedHead) +
                           "\\d+/.test((document.querySelector('.session-bar') || {}).textContent"
                           " || '');",
                       30s))
      << "the bar does not count down after the game closed: " << shown();
  ASSERT_TRUE(wait_for("return !document.querySelector('.session-bar');", 90s))
      << "the session did not end after the game closed: " << shown();
  EXPECT_TRUE(eventually([] { return shell("ip link show talvo").code != 0; }, 20s));
  EXPECT_TRUE(wait_for("return document.getElementById('root').innerText.includes('" +
                           std::string(kGameExited) + "');",
                       10s))
      << "no notice of the game's end: " << shown();
}
