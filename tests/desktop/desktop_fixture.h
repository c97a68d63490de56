#pragma once

// The desktop tests' fixture: a temporary root with XDG folders of its own,
// an Xvfb of its own, the test variant of the program started in it, and
// the requests of its automation socket (window, eval, screenshot ...).

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/desktop/xvfb.h"

namespace talvo::desktop_testing {

using nlohmann::json;

// One request to the automation socket; its reply, or none.
inline std::optional<json> request(const fs::path& socket_path, const json& req) {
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

// The environment a test gives the program: folders of the test's own under
// `root`, the automation socket, and no way off the machine.
inline std::vector<std::string> app_env(const fs::path& root, const fs::path& socket) {
  std::vector<std::string> env = {
      "PATH=/usr/bin:/bin",
      "HOME=" + (root / "home").string(),
      "XDG_RUNTIME_DIR=" + (root / "run").string(),
      "XDG_DATA_HOME=" + (root / "data").string(),
      "XDG_CONFIG_HOME=" + (root / "config").string(),
      "XDG_CACHE_HOME=" + (root / "cache").string(),
      "TALVO_AUTOMATION_SOCKET=" + socket.string(),
      // The stand-in's policy table of the test's own (none at first), so
      // that rules in the machine's table never reach a test.
      "TALVO_PS_NRPT=" + (root / "nrpt.json").string(),
      "NO_AT_BRIDGE=1",
      "LANG=C.UTF-8",
      // The page asks the service for the account at once; the service's
      // host is not ours to reach from a test. A closed loopback port as
      // the proxy keeps every request (and its name lookup) on this machine.
      "https_proxy=http://127.0.0.1:9",
      "HTTPS_PROXY=http://127.0.0.1:9",
      "ALL_PROXY=http://127.0.0.1:9",
  };
  // A sanitizer build of the program reports as the test run asks (its
  // suppressions of third-party findings included).
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"}) {
    if (const char* value = std::getenv(name)) env.push_back(std::string(name) + "=" + value);
  }
  return env;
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
    display_ = std::make_unique<Display>(root_ / "xvfb.log", white_root_);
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
    std::vector<std::string> e = app_env(root_, socket());
    if (with_display) e.push_back("DISPLAY=" + display_->name());
    // A test's own value of a variable takes the place of the default one.
    for (const auto& entry : extra_env_) {
      auto name = entry.substr(0, entry.find('=') + 1);
      std::erase_if(e, [&](const std::string& old) { return old.starts_with(name); });
      e.push_back(entry);
    }
    return e;
  }
  fs::path socket() const { return root_ / "run" / "automation.sock"; }
  fs::path log() const { return root_ / "talvo.log"; }

  // Starts the test variant and waits until its automation socket answers
  // (setup has run by then: both happen in the loop's first turn).
  void start(std::vector<std::string> args = {}) {
    // A session bus of its own: without one, GIO's autolaunch costs seconds.
    std::vector<std::string> argv = wrap_;
    if (auto bus = find_program("dbus-run-session")) argv.insert(argv.end(), {*bus, "--"});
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
    EXPECT_TRUE(r && (*r)["ok"] == true) << why_no_answer(r);
    return r ? (*r)["value"] : json();
  }
  // What a failed request tells: the error the program gave, or whether it
  // still runs, with its log.
  std::string why_no_answer(const std::optional<json>& r) {
    if (r) return "the program answered " + r->dump();
    std::string out = "no answer; ";
    if (auto code = app_.wait(std::chrono::milliseconds(0)))
      out += "the program ended with " + std::to_string(*code);
    else
      out += "the program still runs";
    return out + "; its log:\n" + read_file(log());
  }
  // Runs a function body in the page; returns its value, or the error text
  // as {"error": ...}.
  json eval(const std::string& body) {
    auto r = request(socket(), {{"op", "eval"}, {"body", body}});
    if (!r) return {{"error", "no reply"}};
    if ((*r)["ok"] != true) return {{"error", (*r)["error"]}};
    return (*r)["value"];
  }
  // Polls a function body in the page until it returns true.
  bool wait_for(const std::string& body, std::chrono::seconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      if (eval(body) == true) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }
  // What the page shows, as a JSON string.
  std::string page_text() {
    return eval("return document.getElementById('root').innerText;").dump();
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
  // Further environment entries for the program, set before start().
  std::vector<std::string> extra_env_;
  // A command that runs the program (its arguments follow), set before
  // start(); none: the program is started itself.
  std::vector<std::string> wrap_;
  // A white X root (set in the constructor): see Display.
  bool white_root_ = false;
};

}  // namespace talvo::desktop_testing
