// The main window's normal and compact forms and the tray, with the real GTK
// window and web view on an Xvfb display of the test's own (1920 x 1080, no
// window manager). The test variant of the program answers on its
// automation socket: the window as GTK sees it, the tray model, tray clicks,
// command invocations and script in the page. Where x11-utils is installed
// the X server's own view (geometry, size hints) is checked as well.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/desktop/desktop_fixture.h"
#include "tests/desktop/xvfb.h"

namespace {

using namespace talvo::desktop_testing;
using nlohmann::json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds timeout = 10s) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(30ms);
  }
  return true;
}

struct XGeometry {
  std::string id;
  int x = -1, y = -1, width = -1, height = -1;
};

class WindowOnXvfb : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string(TALVO_TEST_BIN).empty() || access(TALVO_TEST_BIN, X_OK) != 0) {
      GTEST_SKIP() << "the program's GTK/WebKitGTK test variant is not built here";
    }
    std::string tmpl =
        (fs::temp_directory_path() / ("talvo-window-" + std::to_string(getpid()) + "-XXXXXX"))
            .string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    for (const char* d : {"run", "data", "config", "cache", "home"}) {
      fs::create_directories(root_ / d);
    }
    fs::permissions(root_ / "run", fs::perms::owner_all);

    xvfb_ = std::make_unique<Display>(root_ / "xvfb.log");
    if (xvfb_->name().empty()) {
      GTEST_SKIP() << "Xvfb is not installed or did not start; the window tests need it";
    }
    display_ = xvfb_->name();

    // A session bus of our own: the tray item is exported there, and the test
    // calls it as a tray host would.
    if (auto daemon = find_program("dbus-daemon")) {
      int fds[2];
      ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
      bus_ = Process({*daemon, "--session", "--nofork", "--nopidfile", "--print-address=3"},
                     {"PATH=/usr/bin:/bin"}, root_ / "bus.log", fds[1]);
      close(fds[1]);
      pollfd b{fds[0], POLLIN, 0};
      char c;
      while (poll(&b, 1, 10000) > 0 && read(fds[0], &c, 1) == 1 && c != '\n') bus_address_ += c;
      close(fds[0]);
    }
    start();
  }

  void TearDown() override {
    app_.kill_all();
    bus_.kill_all();
    xvfb_.reset();
    std::error_code ec;
    if (!root_.empty()) fs::remove_all(root_, ec);
  }

  fs::path socket() const { return root_ / "run" / "automation.sock"; }
  bool running() { return app_.started() && !app_.wait(0ms); }

  // Started with "--minimized", so the window stays hidden until asked for.
  void start() {
    std::vector<std::string> env = app_env(root_, socket());
    env.push_back("DISPLAY=" + display_);
    if (!bus_address_.empty()) env.push_back("DBUS_SESSION_BUS_ADDRESS=" + bus_address_);
    std::vector<std::string> argv = {TALVO_TEST_BIN, "--minimized"};
    app_ = Process(argv, env, root_ / "talvo.log");
    ASSERT_TRUE(eventually(
        [this] {
          auto r = request(socket(), {{"op", "window"}});
          return (r && (*r)["ok"] == true) || !running();
        },
        30s));
    ASSERT_TRUE(running()) << read_file(root_ / "talvo.log");
  }

  json ask(const json& req) {
    auto r = request(socket(), req);
    EXPECT_TRUE(r.has_value()) << req.dump();
    if (!r) return json();
    EXPECT_EQ((*r)["ok"], true) << req.dump() << " -> " << r->dump();
    return (*r).value("value", json());
  }
  json window() { return ask({{"op", "window"}}); }
  void click(const std::string& item) {
    ask({{"op", "tray.click"}, {"tray", "main"}, {"item", item}});
  }
  json invoke(const std::string& cmd, json args) {
    auto r = request(socket(), {{"op", "invoke"}, {"cmd", cmd}, {"args", std::move(args)}});
    return r ? *r : json();
  }
  json eval(const std::string& body) { return ask({{"op", "eval"}, {"body", body}}); }

  // Waits until GTK reports the window at this size, shown or hidden.
  json window_when(int width, int height, bool visible) {
    json w;
    eventually([&] {
      w = window();
      return w.value("width", 0) == width && w.value("height", 0) == height &&
             w.value("visible", !visible) == visible;
    });
    return w;
  }

  // Runs a tool of the test machine (its arguments are the test's own) and
  // answers its output; none when it is not installed.
  std::optional<std::string> run_tool(const std::string& tool, const std::string& args) {
    auto program = find_program(tool);
    if (!program) return std::nullopt;
    std::string cmd = *program + " " + args + " 2>&1";
    FILE* f = popen(cmd.c_str(), "r");
    if (!f) return std::nullopt;
    std::string out;
    char buf[4096];
    while (std::size_t n = fread(buf, 1, sizeof buf, f)) out.append(buf, n);
    pclose(f);
    return out;
  }
  // The main window's X window (by its class; the tray's stand-in icon
  // window carries the same title) and its geometry; none without x11-utils.
  std::optional<XGeometry> x_geometry() {
    auto tree = run_tool("xwininfo", "-display " + display_ + " -root -tree");
    if (!tree) return std::nullopt;
    std::smatch m;
    static const std::regex re(
        R"re((0x[0-9a-f]+) "talvo": \("app\.talvo\.desktop" "Talvo"\)\s+(\d+)x(\d+)\+(-?\d+)\+(-?\d+))re");
    if (!std::regex_search(*tree, m, re)) return XGeometry{};
    return XGeometry{m[1].str(), std::stoi(m[4]), std::stoi(m[5]), std::stoi(m[2]),
                     std::stoi(m[3])};
  }
  void expect_x_geometry(int x, int y, int width, int height) {
    std::optional<XGeometry> g;
    bool matched = eventually([&] {
      g = x_geometry();
      return !g || (g->x == x && g->y == y && g->width == width && g->height == height);
    });
    if (!g) return;  // no x11-utils here; GTK's view was checked
    EXPECT_TRUE(matched) << "X server: " << g->x << "," << g->y << " " << g->width << "x"
                         << g->height;
  }
  std::optional<std::string> size_hints() {
    auto g = x_geometry();
    if (!g) return std::nullopt;
    return run_tool("xprop", "-display " + display_ + " -id " + g->id + " WM_NORMAL_HINTS")
        .value_or("");
  }

  // Calls a method of the program's StatusNotifierItem on the session bus,
  // as a tray host does; false when no connection has the item.
  bool call_tray_item(const std::string& method) {
    auto names = run_tool("gdbus", "call --address '" + bus_address_ +
                                       "' --dest org.freedesktop.DBus --object-path "
                                       "/org/freedesktop/DBus --method "
                                       "org.freedesktop.DBus.ListNames");
    if (!names) return false;
    static const std::regex unique("'(:[0-9]+\\.[0-9]+)'");
    for (std::sregex_iterator it(names->begin(), names->end(), unique), end; it != end; ++it) {
      auto out =
          run_tool("gdbus", "call --address '" + bus_address_ + "' --dest " + (*it)[1].str() +
                                " --object-path /org/ayatana/NotificationItem/"
                                "app_talvo_desktop_main --method "
                                "org.kde.StatusNotifierItem." +
                                method + " 0 0");
      if (out && out->rfind("()", 0) == 0) return true;
    }
    return false;
  }

  fs::path root_;
  std::string display_;
  std::string bus_address_;
  std::unique_ptr<Display> xvfb_;
  Process bus_;
  Process app_;
};

TEST_F(WindowOnXvfb, TheTrayIsBuiltAsTheMenuTableSays) {
  auto trays = ask({{"op", "tray"}});
  ASSERT_EQ(trays.size(), 1u) << trays.dump();
  EXPECT_EQ(trays[0]["id"], "main");
  EXPECT_EQ(trays[0]["tooltip"], "talvo");
  EXPECT_EQ(trays[0]["menuOnLeftClick"], false);
  json want = json::array({
      {{"id", "open"}, {"text", "باز کردن talvo"}, {"enabled", true}},
      {{"id", "stop"}, {"text", "چیزی روشن نیست"}, {"enabled", false}},
      {{"id", "mini"}, {"text", "حالت کوچک"}, {"enabled", true}},
      {{"separator", true}},
      {{"id", "quit"}, {"text", "خروج"}, {"enabled", true}},
  });
  EXPECT_EQ(trays[0]["items"], want);
}

TEST_F(WindowOnXvfb, CompactFormInTheCornerAndBackToTheCentredNormalForm) {
  EXPECT_EQ(window()["visible"], false);

  // The tray's compact item while the window is hidden.
  click("mini");
  auto w = window_when(380, 560, true);
  EXPECT_EQ(w["width"], 380) << w.dump();
  EXPECT_EQ(w["height"], 560);
  EXPECT_EQ(w["x"], 1920 - 380 - 20);
  EXPECT_EQ(w["y"], 1080 - 560 - 20 - 56);
  EXPECT_EQ(w["resizable"], false);
  EXPECT_EQ(w["keepAbove"], true);
  expect_x_geometry(1520, 444, 380, 560);
  if (auto hints = size_hints()) {
    EXPECT_NE(hints->find("minimum size: 380 by 560"), std::string::npos) << *hints;
    EXPECT_NE(hints->find("maximum size: 380 by 560"), std::string::npos) << *hints;
  }

  // The page's expand button.
  auto answer = invoke("set_mini", {{"mini", false}});
  EXPECT_EQ(answer, (json{{"ok", true}, {"value", nullptr}}));
  w = window_when(1120, 720, true);
  EXPECT_EQ(w["width"], 1120) << w.dump();
  EXPECT_EQ(w["height"], 720);
  EXPECT_EQ(w["x"], (1920 - 1120) / 2);
  EXPECT_EQ(w["y"], (1080 - 720) / 2);
  EXPECT_EQ(w["resizable"], true);
  EXPECT_EQ(w["keepAbove"], false);
  EXPECT_EQ(w["minWidth"], 980);
  EXPECT_EQ(w["minHeight"], 640);
  expect_x_geometry(400, 180, 1120, 720);
  if (auto hints = size_hints()) {
    EXPECT_NE(hints->find("minimum size: 980 by 640"), std::string::npos) << *hints;
    EXPECT_EQ(hints->find("maximum size"), std::string::npos) << *hints;
  }
}

TEST_F(WindowOnXvfb, ClosingHidesAndTheTrayBringsTheCompactWindowBack) {
  click("mini");
  window_when(380, 560, true);
  EXPECT_EQ(ask({{"op", "close"}}), true);  // refused
  auto w = window_when(380, 560, false);
  EXPECT_EQ(w["visible"], false);

  click("open");
  w = window_when(380, 560, true);
  EXPECT_EQ(w["visible"], true);
  EXPECT_EQ(w["x"], 1520);
  EXPECT_EQ(w["keepAbove"], true);

  // A press on the icon does nothing; the left button's release shows it.
  ask({{"op", "close"}});
  window_when(380, 560, false);
  ask({{"op", "tray.icon"}, {"tray", "main"}, {"button", "left"}, {"state", "down"}});
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(window()["visible"], false);
  ask({{"op", "tray.icon"}, {"tray", "main"}, {"button", "left"}, {"state", "up"}});
  EXPECT_EQ(window_when(380, 560, true)["visible"], true);
  EXPECT_TRUE(running());
}

TEST_F(WindowOnXvfb, ThePageHearsWhichFormIsActive) {
  ASSERT_TRUE(eventually(
      [&] {
        auto r = request(socket(), {{"op", "eval"},
                                    {"body",
                                     "return document.readyState === 'complete' && "
                                     "!!window.__talvo_ipc;"}});
        return r && (*r)["value"] == true;
      },
      20s));
  eval(
      "window.__mini = []; await window.__talvo_ipc.listen('talvo://mini', "
      "p => window.__mini.push(p)); return null;");
  click("mini");
  invoke("set_mini", {{"mini", false}});
  json got;
  eventually([&] {
    got = eval("return window.__mini;");
    return got.size() >= 2;
  });
  EXPECT_EQ(got, json::array({true, false}));

  auto refused = invoke("set_mini", {{"mini", "yes"}});
  EXPECT_EQ(refused["ok"], false);
  EXPECT_EQ(refused["error"],
            "invalid args `mini` for command `set_mini`: invalid type: string \"yes\", "
            "expected a boolean");
}

// A StatusNotifierItem reports no button events; its secondary activation
// (a middle click on most tray hosts) stands in for the left click and
// chooses the `open` item.
TEST_F(WindowOnXvfb, TheItemsSecondaryActivationShowsTheWindow) {
  if (bus_address_.empty() || !find_program("gdbus")) {
    GTEST_SKIP() << "dbus-daemon and gdbus are needed to act as a tray host";
  }
  EXPECT_EQ(window()["visible"], false);
  // The item is exported once the program's bus connection is up.
  ASSERT_TRUE(eventually([&] { return call_tray_item("SecondaryActivate"); }, 10s));
  ASSERT_TRUE(eventually([&] { return window()["visible"] == true; }, 5s));
  EXPECT_EQ(window()["width"], 1120);  // opening keeps the form
}

}  // namespace
