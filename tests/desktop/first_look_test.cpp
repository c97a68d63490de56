// The main window's first look on a slow machine: every core is kept busy
// while the window is mapped again and again, and its picture is taken the
// moment the X server reports it mapped, before the program has had a turn
// to draw. Without a compositor an undrawn window shows what lay beneath it
// (here the black root); the window must show its base colour instead.

#include <gtest/gtest.h>
#include <poll.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/desktop/desktop_fixture.h"

// Last: Xlib's macros (Status, None, Bool) must not reach the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace {

using namespace talvo::desktop_testing;
using namespace std::chrono_literals;

// The page's base colour, which the window has before the page has drawn.
constexpr std::uint32_t kBase = 0x05080f;
// The main window's size as the configuration makes it.
constexpr int kWidth = 1120;
constexpr int kHeight = 720;

// What one picture holds: how much of it is black, how much the base colour.
struct Look {
  double black = 0;
  double base = 0;
};

// A connection of the test's own that hears every top-level window being
// mapped and takes its picture at once.
class Watcher {
 public:
  explicit Watcher(const std::string& display) : x_(XOpenDisplay(display.c_str())) {
    if (x_ != nullptr) {
      XSelectInput(x_, DefaultRootWindow(x_), SubstructureNotifyMask);
      XSync(x_, False);
    }
  }
  ~Watcher() {
    if (x_ != nullptr) XCloseDisplay(x_);
  }
  bool ok() const { return x_ != nullptr; }

  // The picture of the next main window mapped within `timeout`, taken
  // before anything else is asked of the server; none when none was.
  std::optional<Look> next_mapped(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      while (XPending(x_) > 0) {
        XEvent ev;
        XNextEvent(x_, &ev);
        if (ev.type != MapNotify || ev.xmap.override_redirect) continue;
        if (auto look = picture(ev.xmap.window)) return look;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{ConnectionNumber(x_), POLLIN, 0};
      poll(&p, 1, static_cast<int>(left.count()));
    }
  }

 private:
  std::optional<Look> picture(::Window w) {
    ::Window root;
    int x, y;
    unsigned width, height, border, depth;
    if (!XGetGeometry(x_, w, &root, &x, &y, &width, &height, &border, &depth)) return std::nullopt;
    if (static_cast<int>(width) != kWidth || static_cast<int>(height) != kHeight)
      return std::nullopt;
    XImage* image = XGetImage(x_, w, 0, 0, width, height, AllPlanes, ZPixmap);
    if (image == nullptr) return std::nullopt;
    Look look;
    std::size_t n = 0, black = 0, base = 0;
    for (unsigned yy = 0; yy < height; yy += 4) {
      for (unsigned xx = 0; xx < width; xx += 4) {
        const unsigned long pixel = XGetPixel(image, static_cast<int>(xx), static_cast<int>(yy));
        const std::uint32_t rgb = static_cast<std::uint32_t>(pixel & 0xffffffUL);
        ++n;
        black += rgb == 0;
        base += rgb == kBase;
      }
    }
    XDestroyImage(image);
    look.black = static_cast<double>(black) / static_cast<double>(n);
    look.base = static_cast<double>(base) / static_cast<double>(n);
    return look;
  }

  ::Display* x_;
};

TEST_F(Desktop, TheWindowHasItsBaseColourFromTheMomentItIsMappedOnABusyMachine) {
  Watcher watcher(display_->name());
  ASSERT_TRUE(watcher.ok()) << "cannot connect to the test's display";
  // Every core busy for the whole test, at the program's own priority.
  std::vector<std::unique_ptr<Process>> busy;
  const unsigned cores = std::max(2u, std::thread::hardware_concurrency());
  for (unsigned i = 0; i < cores; ++i) {
    busy.push_back(std::make_unique<Process>(
        std::vector<std::string>{"/bin/sh", "-c", "while :; do :; done"},
        std::vector<std::string>{"PATH=/usr/bin:/bin"}, root_ / "busy.log"));
  }

  // A few fresh starts (the very first look, the page not yet drawn), each
  // followed by the window hidden and shown again by second starts.
  constexpr int kStarts = 2;
  constexpr int kShowsAfter = 4;
  for (int s = 0; s < kStarts; ++s) {
    SCOPED_TRACE("start " + std::to_string(s + 1));
    std::vector<std::string> argv;
    if (auto bus = find_program("dbus-run-session")) argv = {*bus, "--"};
    argv.push_back(TALVO_TEST_BIN);
    app_ = Process(argv, env(), log());
    ASSERT_TRUE(app_.started());
    for (int m = 0; m <= kShowsAfter; ++m) {
      SCOPED_TRACE("map " + std::to_string(m + 1));
      if (m > 0) {
        auto closed = request(socket(), {{"op", "close"}});
        ASSERT_TRUE(closed && (*closed)["ok"] == true) << why_no_answer(closed);
        Process second({TALVO_BIN}, env(false), root_ / "second.log");
        ASSERT_TRUE(second.wait(15s).has_value()) << "the second start did not end";
      }
      auto look = watcher.next_mapped(60s);
      ASSERT_TRUE(look.has_value()) << "the window was not mapped; " << read_file(log());
      EXPECT_LT(look->black, 0.01) << "the first picture is black: " << look->black * 100
                                   << " % black, " << look->base * 100 << " % base colour";
    }
    app_.kill_all();
  }
}

}  // namespace
