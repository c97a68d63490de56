// The desktop program started for real under Xvfb: its GTK window, the page
// from the embedded assets in WebKitGTK, the bridge, the policy and the
// single instance. The test variant of the program (test-out/talvo) has the
// automation socket through which these tests look at the window and run
// script in the page.

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "src/framework/config.h"
#include "tests/desktop/desktop_fixture.h"

namespace {

using namespace talvo::desktop_testing;
using nlohmann::json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

TEST_F(Desktop, PlainStartShowsTheWindowWithTheEmbeddedPage) {
  start();
  wait_loaded();
  auto w = window();
  EXPECT_EQ(w["visible"], true);
  EXPECT_EQ(w["uri"], "app://app/index.html");
  EXPECT_EQ(w["width"], 1120);
  EXPECT_EQ(w["height"], 720);
  EXPECT_EQ(w["decorated"], false);
  EXPECT_EQ(w["minWidth"], 980);
  EXPECT_EQ(w["minHeight"], 640);
  // Centred on the 1920x1080 screen.
  EXPECT_EQ(w["x"], (1920 - 1120) / 2);
  EXPECT_EQ(w["y"], (1080 - 720) / 2);
  // The shell and its module script came from the embedded assets. React
  // renders in a task of its own, which may come after the load has ended.
  for (int i = 0; i < 200; ++i) {
    if (eval("return document.getElementById('root').childElementCount > 0;") == true) break;
    std::this_thread::sleep_for(50ms);
  }
  auto page = eval(
      "return { lang: document.documentElement.lang, dir: document.documentElement.dir,"
      " root: !!document.getElementById('root'),"
      " scripts: Array.from(document.scripts).map(s => s.src),"
      " rendered: document.getElementById('root').childElementCount };");
  EXPECT_EQ(page["lang"], "fa");
  EXPECT_EQ(page["dir"], "rtl");
  EXPECT_EQ(page["root"], true);
  ASSERT_FALSE(page["scripts"].empty());
  EXPECT_EQ(page["scripts"][0].get<std::string>().rfind("app://app/assets/", 0), 0u);
  EXPECT_GT(page["rendered"].get<int>(), 0) << "the page's script did not run";

  fs::path shot = fs::path(TALVO_SHOT_DIR) / "main-window.png";
  auto r = request(socket(), {{"op", "screenshot"}, {"path", shot.string()}});
  ASSERT_TRUE(r && (*r)["ok"] == true);
  EXPECT_EQ(read_file(shot).substr(1, 3), "PNG");

  // The program's own calls into GTK and WebKit pass their checks: a call
  // that fails one is a setting that silently did not take.
  std::istringstream lines(read_file(log()));
  for (std::string line; std::getline(lines, line);) {
    EXPECT_FALSE(line.find("(app.talvo.desktop:") != std::string::npos &&
                 line.find("CRITICAL") != std::string::npos)
        << line;
  }
}

TEST_F(Desktop, MinimizedShowsNoWindowAndASecondStartShowsIt) {
  start({"--minimized"});
  wait_loaded();
  EXPECT_EQ(window()["visible"], false);

  // A second start (the shipped program) hands over and ends with 0; it
  // needs no display for that.
  Process second({TALVO_BIN, "--second"}, env(false), root_ / "second.log");
  auto code = second.wait(15s);
  ASSERT_TRUE(code.has_value()) << "the second start did not end";
  EXPECT_EQ(*code, 0) << read_file(root_ / "second.log");

  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (window()["visible"] != true && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(window()["visible"], true);
}

// The unix sockets bound to `path` as the kernel lists them: each one's
// socket inode, and whether it listens or is a connection that waits in a
// listener's queue, not yet taken.
struct UnixSocketAt {
  std::string inode;
  bool listening = false;
  bool waiting = false;
};
std::vector<UnixSocketAt> unix_sockets_at(const fs::path& path) {
  std::vector<UnixSocketAt> out;
  std::istringstream lines(read_file("/proc/net/unix"));
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string num, refs, protocol, flags, type, state, inode, bound;
    if (!(fields >> num >> refs >> protocol >> flags >> type >> state >> inode >> bound)) continue;
    if (bound != path.string()) continue;
    // Flags 00010000: accepts connections; state 01: unconnected, 02: a
    // connection still in its listener's queue.
    out.push_back({inode, flags == "00010000" && state == "01", state == "02"});
  }
  return out;
}

// A second start made while the first is still starting: its hand-over may
// arrive before the first has its window and has run setup; it must still
// show the window. Each round starts a fresh first instance with
// "--minimized" and the plain second start right after it has taken the
// instance (its socket listens), long before its window and setup (the gap
// is how long the second waits beyond that).
//
// From the second round on, the minimized start comes while the previous
// round's instance is ending: it still holds the lock and its socket still
// takes connections, but it reads none (it is stopped), and it goes once the
// new start's line waits in its queue. The new start must take its place,
// not count its line as handed to the instance that went: else no instance
// is left, and the second start that follows becomes one of its own.
TEST_F(Desktop, ASecondStartRightAfterAMinimizedFirstStartShowsTheWindow) {
  constexpr int kRounds = 3;
  std::vector<std::chrono::milliseconds> gaps;
  for (int round = 0; round < kRounds; ++round) gaps.insert(gaps.end(), {0ms, 10ms, 30ms, 50ms});
  const fs::path instance = root_ / "run" / "app.talvo.desktop.sock";
  auto listener = [&]() -> std::optional<std::string> {
    for (const auto& s : unix_sockets_at(instance))
      if (s.listening) return s.inode;
    return std::nullopt;
  };
  for (std::size_t i = 0; i < gaps.size(); ++i) {
    const auto gap = gaps[i];
    SCOPED_TRACE("round " + std::to_string(i / 4 + 1) + ", second start " +
                 std::to_string(gap.count()) + " ms after the first");
    Process ending;
    std::optional<std::string> ending_listener;
    if (i > 0) {
      ending = std::move(app_);
      ending_listener = listener();
      ASSERT_TRUE(ending_listener) << "the previous instance does not listen";
      ending.signal_all(SIGSTOP);
    }
    std::vector<std::string> argv;
    if (auto bus = find_program("dbus-run-session")) argv = {*bus, "--"};
    argv.insert(argv.end(), {TALVO_TEST_BIN, "--minimized"});
    app_ = Process(argv, env(), log());
    ASSERT_TRUE(app_.started());
    if (i > 0) {
      auto waits = [&] {
        auto all = unix_sockets_at(instance);
        return std::any_of(all.begin(), all.end(), [](const auto& s) { return s.waiting; });
      };
      auto deadline = std::chrono::steady_clock::now() + 30s;
      while (!waits() && std::chrono::steady_clock::now() < deadline) {
        if (auto code = app_.wait(0ms))
          FAIL() << "the minimized start ended with " << *code << " beside the ending instance; "
                 << read_file(log());
        std::this_thread::sleep_for(1ms);
      }
      ASSERT_TRUE(waits()) << "the minimized start never reached the ending instance";
      // Its line is written the moment it is connected.
      std::this_thread::sleep_for(50ms);
      ending.signal_all(SIGKILL);
      ASSERT_TRUE(ending.wait(10s).has_value()) << "the ending instance did not go";
    }
    // Otherwise the second start could take the instance itself.
    auto taken = std::chrono::steady_clock::now() + 30s;
    std::optional<std::string> own;
    while (std::chrono::steady_clock::now() < taken) {
      own = listener();
      if (own && own != ending_listener) break;
      if (auto code = app_.wait(0ms))
        FAIL() << "the minimized start ended with " << *code << " without taking the instance; "
               << read_file(log());
      std::this_thread::sleep_for(1ms);
    }
    ASSERT_TRUE(own && own != ending_listener) << read_file(log());
    std::this_thread::sleep_for(gap);
    Process second({TALVO_BIN}, env(false), root_ / "second.log");
    auto code = second.wait(15s);
    ASSERT_TRUE(code.has_value()) << "the second start did not end";
    EXPECT_EQ(*code, 0) << read_file(root_ / "second.log");

    auto deadline = std::chrono::steady_clock::now() + 30s;
    bool shown = false;
    while (!shown && std::chrono::steady_clock::now() < deadline) {
      auto r = request(socket(), {{"op", "window"}});
      shown = r && (*r)["ok"] == true && (*r)["value"]["visible"] == true;
      if (!shown) std::this_thread::sleep_for(50ms);
    }
    EXPECT_TRUE(shown) << "the hand-over was lost; " << read_file(log());
  }
}

// A start made just as the running instance ends: the ending instance
// holds its lock a moment longer than it runs, and its socket may still take
// a connection that it never reads. Here the running instance is stopped
// (alive, holding the lock, reading nothing) when the new start comes, and
// killed while the new start waits for its answer. The new start must then
// become the instance and show its window, not count its line as handed to
// the one that went.
TEST_F(Desktop, AStartAsTheRunningInstanceEndsShowsItsOwnWindow) {
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    start({"--minimized"});
    std::vector<std::string> argv;
    if (auto bus = find_program("dbus-run-session")) argv = {*bus, "--"};
    argv.push_back(TALVO_TEST_BIN);
    app_.signal_all(SIGSTOP);
    Process next(argv, env(), log());
    ASSERT_TRUE(next.started());
    // The new start waits up to 2 s for the answer after it has connected;
    // one that comes later than this finds the lock free at once.
    std::this_thread::sleep_for(1s);
    app_.signal_all(SIGKILL);
    ASSERT_TRUE(app_.wait(10s).has_value()) << "the running instance did not end";
    app_ = std::move(next);
    auto deadline = std::chrono::steady_clock::now() + 30s;
    bool shown = false;
    while (!shown && std::chrono::steady_clock::now() < deadline) {
      auto r = request(socket(), {{"op", "window"}});
      shown = r && (*r)["ok"] == true && (*r)["value"]["visible"] == true;
      if (shown) break;
      if (auto code = app_.wait(0ms))
        FAIL() << "the new start ended with " << *code << "; " << read_file(log());
      std::this_thread::sleep_for(50ms);
    }
    EXPECT_TRUE(shown) << "the new start showed no window; " << read_file(log());
    app_.kill_all();
  }
}

// Connections to the instance socket that send nothing are read beside the
// main loop: a later second start is served while they still wait, and they
// are closed after a while.
TEST_F(Desktop, SilentConnectionsToTheInstanceSocketHoldUpNoLaterSecondStart) {
  start({"--minimized"});
  wait_loaded();
  fs::path instance = root_ / "run" / "app.talvo.desktop.sock";
  std::vector<int> silent;
  for (int i = 0; i < 6; ++i) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, instance.c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << instance;
    silent.push_back(fd);
  }
  // Whether the program has given up a connection (it closed its end).
  auto closed_by_program = [](int fd) {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, 0) > 0;
  };

  Process second({TALVO_BIN}, env(false), root_ / "second.log");
  auto code = second.wait(15s);
  ASSERT_TRUE(code.has_value()) << "the second start did not end";
  EXPECT_EQ(*code, 0) << read_file(root_ / "second.log");
  bool shown = false;
  int dropped_before = 0;
  auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!shown && std::chrono::steady_clock::now() < deadline) {
    dropped_before = 0;
    for (int fd : silent) dropped_before += closed_by_program(fd) ? 1 : 0;
    shown = window()["visible"] == true;
    if (!shown) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(shown);
  // Served one by one on the main loop, the hand-over would have come after
  // every silent connection before it had been waited out and dropped.
  EXPECT_EQ(dropped_before, 0) << "the second start waited behind the silent connections";

  // They are not kept for ever.
  deadline = std::chrono::steady_clock::now() + 60s;
  int dropped = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    dropped = 0;
    for (int fd : silent) dropped += closed_by_program(fd) ? 1 : 0;
    if (dropped == static_cast<int>(silent.size())) break;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(dropped, static_cast<int>(silent.size()));
  for (int fd : silent) close(fd);
  EXPECT_EQ(window()["visible"], true);
}

// The data folder holds the cookie session and the web view's storage: it
// is the user's alone from the moment it is made, also where the web view
// made it first.
TEST_F(Desktop, TheDataFolderIsPrivateFromTheStart) {
  // The usual umask; with it, folders made with the default mode are 0755.
  mode_t old_mask = umask(022);
  start({"--minimized"});
  umask(old_mask);
  wait_loaded();
  // Have the page store something, so that the web view writes its storage.
  EXPECT_EQ(eval("localStorage.setItem('talvo.test', 'x'); return localStorage.length > 0;"), true);
  fs::path data = root_ / "data" / "app.talvo.desktop";
  auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!fs::exists(data / "webview") && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(fs::exists(data / "webview")) << "the web view keeps nothing in the data folder";
  struct stat st {};
  ASSERT_EQ(stat(data.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(Desktop, AStartupFailureEndsWith101AndItsMessage) {
  // No display: building the application fails.
  Process app({TALVO_BIN}, env(false), log());
  auto code = app.wait(20s);
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 101);
  EXPECT_NE(read_file(log()).find("error while running talvo"), std::string::npos)
      << read_file(log());
}

TEST_F(Desktop, AFailingSetupEndsWith101AndTheSetupMessage) {
  auto e = env();
  e.push_back("TALVO_AUTOMATION_SETUP_ERROR=tray icon could not be created");
  Process app({TALVO_TEST_BIN}, e, log());
  auto code = app.wait(30s);
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 101);
  EXPECT_NE(read_file(log()).find("Failed to setup app: error encountered during setup hook: "
                                  "tray icon could not be created"),
            std::string::npos)
      << read_file(log());
}

TEST_F(Desktop, PageToHostRoundTripAndEvents) {
  start({"--minimized"});
  wait_loaded();
  EXPECT_EQ(eval("return await window.__talvo_ipc.invoke('app_version');"), "0.2.1");
  EXPECT_EQ(
      eval("return await window.__talvo_ipc.invoke('site_url', {});").get<std::string>().size(),
      24u);
  auto rejected = [&](const std::string& call) {
    return eval("try { await " + call +
                "; return 'resolved'; } catch (e) { return [typeof e, e]; }");
  };
  EXPECT_EQ(rejected("window.__talvo_ipc.invoke('Set_Mini')"),
            (json{"string", "Command Set_Mini not found"}));
  EXPECT_EQ(rejected("window.__talvo_ipc.invoke('open_external', {url: 5})"),
            (json{"string",
                  "invalid args `url` for command `open_external`: invalid type: integer `5`, "
                  "expected a string"}));
  EXPECT_EQ(rejected("window.__talvo_ipc.invoke('open_external', {url: 'ftp://x'})"),
            (json{"string", "bad_url"}));
  EXPECT_EQ(rejected("window.__talvo_ipc.invoke('plugin:window|close', {label: 'main'})"),
            (json{"string", "plugin:window|close not allowed"}));
  EXPECT_EQ(rejected("window.__talvo_ipc.invoke('plugin:window|set_size', {label: 'main'})"),
            (json{"string", "plugin:window|set_size not allowed"}));

  ASSERT_EQ(eval("window.__got = [];"
                 "window.__id = await window.__talvo_ipc.listen('talvo://test', p => "
                 "window.__got.push(p));"
                 "return typeof window.__id;"),
            "number");
  json payload = {{"text", "q\"uote \\ </script> \u2028 `tick` ${x}"},
                  {"list", {1, true, nullptr}}};
  auto emitted =
      request(socket(), {{"op", "emit"}, {"event", "talvo://test"}, {"payload", payload}});
  ASSERT_TRUE(emitted && (*emitted)["ok"] == true);
  auto deadline = std::chrono::steady_clock::now() + 5s;
  json got;
  while (std::chrono::steady_clock::now() < deadline) {
    got = eval("return window.__got;");
    if (!got.empty()) break;
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], payload);
  // Other events do not reach this listener; after unlisten nothing does.
  request(socket(), {{"op", "emit"}, {"event", "talvo://other"}, {"payload", 1}});
  eval("await window.__talvo_ipc.unlisten('talvo://test', window.__id); return null;");
  request(socket(), {{"op", "emit"}, {"event", "talvo://test"}, {"payload", 2}});
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(eval("return window.__got.length;"), 1);
  // The page cannot replace the bridge.
  EXPECT_EQ(
      eval("try { window.__talvo_ipc = null; } catch (e) {} return typeof window.__talvo_ipc;"),
      "object");
}

// What the page registers a tunnel device with is the machine's host name:
// the program runs in a UTS namespace of the test's own under a name of the
// test's, with the machine's host name files covered by empty ones (in a
// mount namespace of its own) so that the kernel's name is the one left.
TEST_F(Desktop, DeviceNameIsTheMachinesHostName) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for namespaces of its own";
  const std::string name = "talvo-rig-" + std::to_string(getpid());
  const std::string empty = (root_ / "empty").string();
  std::ofstream(empty).close();
  wrap_ = {"/usr/bin/unshare",
           "--uts",
           "--mount",
           "--propagation",
           "private",
           "/bin/sh",
           "-c",
           "hostname " + name +
               " || exit 90; for f in /etc/hostname /etc/machine-info; do "
               "if [ -e $f ]; then mount --bind " +
               empty + " $f || exit 91; fi; done; exec \"$@\"",
           "sh"};
  start({"--minimized"});
  wait_loaded();
  EXPECT_EQ(eval("return await window.__talvo_ipc.invoke('device_name');"), name);
}

TEST_F(Desktop, ServedPolicyHoldsTheDirectivesAndExactlyTheScriptHashes) {
  start({"--minimized"});
  wait_loaded();
  auto violation = eval(
      "return await new Promise(res => {"
      "  document.addEventListener('securitypolicyviolation',"
      "    e => res({directive: e.violatedDirective, policy: e.originalPolicy, uri: e.blockedURI}),"
      "    {once: true});"
      "  fetch('https://example.invalid/data').then(() => res('fetched'), () => {});"
      "});");
  ASSERT_TRUE(violation.is_object()) << violation.dump();
  EXPECT_EQ(violation["directive"], "connect-src");
  EXPECT_EQ(violation["uri"], "https://example.invalid/data");

  std::string policy = violation["policy"];
  std::vector<std::string> directives;
  std::stringstream parts(policy);
  std::string d;
  while (std::getline(parts, d, ';')) {
    if (!d.empty() && d[0] == ' ') d.erase(0, 1);
    directives.push_back(d.substr(0, d.find(' ')));
  }
  EXPECT_EQ(directives, (std::vector<std::string>{"default-src", "img-src", "style-src", "font-src",
                                                  "connect-src", "script-src"}));
  // Exactly one hash per script file of the built page, of its bytes.
  std::vector<std::string> expected;
  for (const auto& e : fs::recursive_directory_iterator(TALVO_UI_DIST)) {
    if (e.is_regular_file() && e.path().extension() == ".js") {
      std::string bytes = read_file(e.path());
      expected.push_back(talvo::framework::sha256_source(
          {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()}));
    }
  }
  ASSERT_FALSE(expected.empty());
  std::vector<std::string> hashes;
  std::size_t at = 0;
  while ((at = policy.find("'sha256-", at)) != std::string::npos) {
    auto end = policy.find('\'', at + 1);
    hashes.push_back(policy.substr(at, end - at + 1));
    at = end;
  }
  std::sort(expected.begin(), expected.end());
  std::sort(hashes.begin(), hashes.end());
  EXPECT_EQ(hashes, expected);
  EXPECT_EQ(policy.find("'unsafe-eval'"), std::string::npos);

  // A foreign image and an unknown path of our own both fail.
  auto images = eval(
      "const load = src => new Promise(res => { const i = new Image();"
      "  i.onload = () => res('loaded'); i.onerror = () => res('failed'); i.src = src; });"
      "return [await load('https://other.invalid/cover.png'), await load('/favicon.ico')];");
  EXPECT_EQ(images, (json{"failed", "failed"}));
}

TEST_F(Desktop, ThePageNeverNavigatesAway) {
  start({"--minimized"});
  wait_loaded();
  for (const char* target : {"https://example.invalid/", "app://other/index.html",
                             "file:///etc/passwd", "data:text/html,hi"}) {
    eval(std::string("location.href = '") + target + "'; return null;");
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(window()["uri"], "app://app/index.html") << target;
  }
  EXPECT_EQ(eval("return window.open('https://example.invalid/') === null;"), true);
  EXPECT_EQ(eval("return typeof window.__talvo_ipc;"), "object");
}

TEST_F(Desktop, OpenExternalHandsTheUrlToTheHandlerWithSigpipeAtDefault) {
  // A handler for https of our own: records its URL and its ignored signals.
  fs::path record = root_ / "opened.txt";
  fs::path script = root_ / "recorder.sh";
  {
    std::ofstream(script) << "#!/bin/sh\n"
                          << "grep SigIgn /proc/$$/status > '" << record.string() << ".tmp'\n"
                          << "printf '%s\\n' \"$1\" >> '" << record.string() << ".tmp'\n"
                          << "mv '" << record.string() << ".tmp' '" << record.string() << "'\n";
  }
  fs::permissions(script, fs::perms::owner_all);
  fs::create_directories(root_ / "data" / "applications");
  {
    std::ofstream(root_ / "data" / "applications" / "talvo-test-recorder.desktop")
        << "[Desktop Entry]\nType=Application\nName=Recorder\nExec=" << script.string()
        << " %u\nMimeType=x-scheme-handler/https;\n";
    std::ofstream(root_ / "config" / "mimeapps.list")
        << "[Default Applications]\nx-scheme-handler/https=talvo-test-recorder.desktop\n";
  }
  start({"--minimized"});
  wait_loaded();
  std::string url = "https://example.test/path?q=a b&x=\"y\"";
  EXPECT_EQ(eval("return await window.__talvo_ipc.invoke('open_external', {url: " +
                 json(url).dump() + "});"),
            nullptr);
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!fs::exists(record) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
  }
  std::string text = read_file(record);
  ASSERT_FALSE(text.empty()) << "the handler was not started";
  auto nl = text.find('\n');
  std::string sigign = text.substr(text.find(':') + 1, nl - text.find(':') - 1);
  unsigned long mask = std::stoul(sigign, nullptr, 16);
  EXPECT_EQ(mask & (1ul << (SIGPIPE - 1)), 0u) << "SIGPIPE is still ignored in the child";
  EXPECT_EQ(text.substr(nl + 1), url + "\n");
}

// The programs the desktop program starts (a game by its executable, the
// system's handler of a link) get the environment the user's session gave
// it: the switches it sets for its web view stay in its own environment, for
// the web view to read again, and reach no started program. A value the
// session set itself is handed on as it is.
TEST_F(Desktop, StartedProgramsGetTheSessionsEnvironment) {
  // A program that writes its environment to `out`.
  auto recorder = [](const fs::path& script, const fs::path& out) {
    std::ofstream(script) << "#!/bin/sh\n"
                          << "env > '" << out.string() << ".tmp'\n"
                          << "mv '" << out.string() << ".tmp' '" << out.string() << "'\n";
    fs::permissions(script, fs::perms::owner_all);
  };
  fs::create_directories(root_ / "game");
  recorder(root_ / "game" / "probe.exe", root_ / "game.env");
  recorder(root_ / "opener.sh", root_ / "opener.env");
  fs::create_directories(root_ / "data" / "applications");
  std::ofstream(root_ / "data" / "applications" / "talvo-test-recorder.desktop")
      << "[Desktop Entry]\nType=Application\nName=Recorder\nExec=" << (root_ / "opener.sh").string()
      << " %u\nMimeType=x-scheme-handler/https;\n";
  std::ofstream(root_ / "config" / "mimeapps.list")
      << "[Default Applications]\nx-scheme-handler/https=talvo-test-recorder.desktop\n";

  auto lines = [](const std::string& text, char end) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line, end);) out.push_back(line);
    return out;
  };
  // The environment of this test's web process, which the program starts
  // through WebKit with its own environment as it stands.
  auto web_process_env = [&]() {
    for (const auto& p : fs::directory_iterator("/proc")) {
      std::error_code ec;
      auto exe = fs::read_symlink(p.path() / "exe", ec);
      if (ec || exe.filename() != "WebKitWebProcess") continue;
      auto env = lines(read_file(p.path() / "environ"), '\0');
      if (std::find(env.begin(), env.end(), "XDG_RUNTIME_DIR=" + (root_ / "run").string()) !=
          env.end())
        return env;
    }
    return std::vector<std::string>{};
  };
  auto entry = [](const std::vector<std::string>& env, const std::string& name) {
    std::optional<std::string> value;
    for (const auto& e : env)
      if (e.starts_with(name + "=")) value = e.substr(name.size() + 1);
    return value;
  };

  struct Case {
    std::optional<std::string> session;  // the session's own value of the switch
    std::optional<std::string> program;  // what the program and its web view run with
    std::optional<std::string> child;    // what a started program gets
  };
  const Case cases[] = {
      {std::nullopt, "1", std::nullopt},
      {"0", "0", "0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("the session's value: " + c.session.value_or("none"));
    extra_env_.clear();
    if (c.session) extra_env_.push_back("WEBKIT_DISABLE_DMABUF_RENDERER=" + *c.session);
    for (const char* f : {"game.env", "opener.env"}) fs::remove(root_ / f);
    start({"--minimized"});
    wait_loaded();
    auto web = web_process_env();
    ASSERT_FALSE(web.empty()) << "no web process of this test's program";
    EXPECT_EQ(entry(web, "WEBKIT_DISABLE_DMABUF_RENDERER"), c.program);
    auto launched =
        request(socket(), {{"op", "invoke"},
                           {"cmd", "game_launch"},
                           {"args", {{"exe", (root_ / "game" / "probe.exe").string()}}}});
    ASSERT_TRUE(launched && (*launched)["ok"] == true) << why_no_answer(launched);
    EXPECT_EQ(eval("return await window.__talvo_ipc.invoke('open_external', "
                   "{url: 'https://example.test/'});"),
              nullptr);
    for (const char* f : {"game.env", "opener.env"}) {
      SCOPED_TRACE(f);
      auto deadline = std::chrono::steady_clock::now() + 10s;
      while (!fs::exists(root_ / f) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(50ms);
      }
      auto child = lines(read_file(root_ / f), '\n');
      ASSERT_FALSE(child.empty()) << "the program was not started";
      EXPECT_EQ(entry(child, "WEBKIT_DISABLE_DMABUF_RENDERER"), c.child);
      // GTK's own switch is taken back as soon as GTK has started.
      EXPECT_EQ(entry(child, "GDK_GL"), std::nullopt);
      // The rest of the session's environment is handed on.
      EXPECT_EQ(entry(child, "XDG_RUNTIME_DIR"), (root_ / "run").string());
    }
    app_.kill_all();
  }
}

}  // namespace
