// The desktop program started for real under Xvfb: its GTK window, the page
// from the embedded assets in WebKitGTK, the bridge, the policy and the
// single instance. The test variant of the program (test-out/talvo) has the
// automation socket through which these tests look at the window and run
// script in the page.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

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
#include "tests/desktop/xvfb.h"

namespace {

using namespace talvo::desktop_testing;
using nlohmann::json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::optional<json> request(const fs::path& socket_path, const json& req) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, socket_path.c_str(), sizeof addr.sun_path - 1);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return std::nullopt;
  }
  std::string line = req.dump() + "\n";
  if (send(fd, line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size())) {
    close(fd);
    return std::nullopt;
  }
  std::string data;
  char buf[65536];
  pollfd p{fd, POLLIN, 0};
  while (poll(&p, 1, 20000) > 0) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    data.append(buf, static_cast<std::size_t>(n));
  }
  close(fd);
  try {
    return json::parse(data);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

class Desktop : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl =
        (fs::temp_directory_path() / ("talvo-desktop-" + std::to_string(getpid()) + "-XXXXXX"))
            .string();
    root_ = mkdtemp(tmpl.data());
    for (const char* d : {"run", "data", "config", "cache"}) fs::create_directories(root_ / d);
    fs::permissions(root_ / "run", fs::perms::owner_all);
    display_ = std::make_unique<Display>(root_ / "xvfb.log");
    if (display_->name().empty()) {
      GTEST_SKIP() << "Xvfb is not installed or did not start; the desktop tests need it";
    }
  }
  void TearDown() override {
    app_.kill_all();
    display_.reset();
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  std::vector<std::string> env(bool with_display = true) const {
    std::vector<std::string> e = {
        "PATH=/usr/bin:/bin",
        "HOME=" + (root_ / "home").string(),
        "XDG_RUNTIME_DIR=" + (root_ / "run").string(),
        "XDG_DATA_HOME=" + (root_ / "data").string(),
        "XDG_CONFIG_HOME=" + (root_ / "config").string(),
        "XDG_CACHE_HOME=" + (root_ / "cache").string(),
        "TALVO_AUTOMATION_SOCKET=" + socket().string(),
        "NO_AT_BRIDGE=1",
        "LANG=C.UTF-8",
        // The page asks the service for the account at once; the service's
        // host is not ours to reach from a test. A closed loopback port as
        // the proxy keeps every request (and its name lookup) on this machine.
        "https_proxy=http://127.0.0.1:9",
        "HTTPS_PROXY=http://127.0.0.1:9",
        "ALL_PROXY=http://127.0.0.1:9",
    };
    if (with_display) e.push_back("DISPLAY=" + display_->name());
    return e;
  }
  fs::path socket() const { return root_ / "run" / "automation.sock"; }
  fs::path log() const { return root_ / "talvo.log"; }

  // Starts the test variant and waits until its automation socket answers
  // (setup has run by then: both happen in the loop's first turn).
  void start(std::vector<std::string> args = {}) {
    // A session bus of its own: without one, GIO's autolaunch costs seconds.
    std::vector<std::string> argv;
    if (auto bus = find_program("dbus-run-session")) argv = {*bus, "--"};
    argv.push_back(TALVO_TEST_BIN);
    for (auto& a : args) argv.push_back(a);
    app_ = Process(argv, env(), log());
    ASSERT_TRUE(app_.started());
    auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
      if (auto r = request(socket(), {{"op", "window"}}); r && (*r)["ok"] == true) return;
      if (auto code = app_.wait(0ms)) FAIL() << "exited with " << *code << ": " << read_file(log());
      std::this_thread::sleep_for(50ms);
    }
    FAIL() << "the program did not come up: " << read_file(log());
  }

  json window() {
    auto r = request(socket(), {{"op", "window"}});
    EXPECT_TRUE(r && (*r)["ok"] == true);
    return r ? (*r)["value"] : json();
  }
  // Runs a function body in the page; returns its value, or the error text
  // as {"error": ...}.
  json eval(const std::string& body) {
    auto r = request(socket(), {{"op", "eval"}, {"body", body}});
    if (!r) return {{"error", "no reply"}};
    if ((*r)["ok"] != true) return {{"error", (*r)["error"]}};
    return (*r)["value"];
  }
  void wait_loaded() {
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
      auto w = window();
      if (w.value("loading", true) == false &&
          eval("return document.readyState === 'complete' && !!window.__talvo_ipc;") == true) {
        return;
      }
      std::this_thread::sleep_for(50ms);
    }
    FAIL() << "the page did not load";
  }

  fs::path root_;
  std::unique_ptr<Display> display_;
  Process app_;
};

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
  // The shell and its module script came from the embedded assets.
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

}  // namespace
