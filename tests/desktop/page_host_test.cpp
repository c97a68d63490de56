// The page inside the real desktop program under Xvfb, talking to a service
// of our own: the test variant is pointed at a loopback HTTPS server that
// answers the account summary with 401, so the page boots through the host's
// bridge (not the browser-mode mock), asks for the summary through
// api_request, and lands on the sign-in screens. The screenshot it takes is
// kept in the build folder as the run's artifact.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "tests/desktop/desktop_fixture.h"
#include "tests/http/test_server.h"

namespace {

using namespace talvo::desktop_testing;
using nlohmann::json;
using talvo::http::testing::Received;
using talvo::http::testing::TestServer;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The names through which only the test variant takes a test service.
const std::vector<std::string> kTestInputs = {"TALVO_TEST_SERVICE_BASE", "TALVO_TEST_CA_FILE"};

class PageInHost : public Desktop {
 protected:
  void SetUp() override {
    if (!fs::exists(TALVO_TEST_BIN)) {
      GTEST_SKIP() << "the test variant of the program was not built (it needs WebKitGTK)";
    }
    Desktop::SetUp();
    if (IsSkipped()) return;
    server_ = std::make_unique<TestServer>();
    // No session yet: the account summary answers 401; anything else the
    // page may ask for gets an empty, harmless answer.
    server_->respond([](const Received& r, TestServer::Connection& c) {
      const std::vector<std::string> type = {"Content-Type: application/json"};
      if (r.method == "GET" && r.target == "/api/panel/overview") {
        c.write(TestServer::response(401, R"({"error":"unauthorized"})", type));
      } else if (r.method == "POST" && r.target == "/api/auth/phone/start") {
        // A service in test mode: the page shows its test notice.
        c.write(
            TestServer::response(200, R"({"ok":true,"ttl":120,"resendIn":60,"test":true})", type));
      } else {
        c.write(TestServer::response(200, "{}", type));
      }
    });
    extra_env_ = {"TALVO_TEST_SERVICE_BASE=" + server_->base(),
                  "TALVO_TEST_CA_FILE=" + server_->ca_file().string()};
  }

  std::unique_ptr<TestServer> server_;
};

TEST_F(PageInHost, BootsThroughTheHostBridgeToTheSignInScreen) {
  start();
  wait_loaded();

  ASSERT_TRUE(wait_for("return !!document.querySelector('#root .auth .welcome');", 30s))
      << "the sign-in screen did not appear; the page shows: " << page_text()
      << "\nrequests: " << server_->requests().size() << "\n"
      << read_file(log());

  auto page = eval(
      "const q = s => Array.from(document.querySelectorAll(s)).map(e => e.textContent);"
      "return { ipc: typeof window.__talvo_ipc,"
      " browser: document.documentElement.classList.contains('browser'),"
      " actions: q('.welcome-actions button'),"
      " chips: q('.welcome .launcher-chips li'),"
      " splash: !!document.querySelector('.splash'),"
      " signedIn: !!document.querySelector('.shell-body') };");
  EXPECT_EQ(page["ipc"], "object");
  EXPECT_EQ(page["browser"], false) << "the page took itself for a plain browser";
  EXPECT_EQ(page["actions"], (json{"رایگان تستش کن", "حساب دارم، ورود"}));
  EXPECT_EQ(page["chips"], (json{"EA app", "Ubisoft Connect", "Battle.net", "Epic Games",
                                 "Riot Client", "Xbox app"}));
  EXPECT_EQ(page["splash"], false);
  EXPECT_EQ(page["signedIn"], false);

  // The summary went out through the host's API client, to our server.
  auto requests = server_->requests();
  auto overview = std::find_if(requests.begin(), requests.end(), [](const Received& r) {
    return r.method == "GET" && r.target == "/api/panel/overview";
  });
  ASSERT_NE(overview, requests.end()) << "the account summary never reached the test service";
  EXPECT_EQ(overview->header("User-Agent"), "talvo-desktop/0.2.1");
  EXPECT_EQ(overview->header("Origin"), server_->base());
  EXPECT_FALSE(overview->has("Cookie")) << "a fresh profile has no session to send";

  // The picture once the web font is in and the screen's entry animations
  // have ended (the cover wall's endless drift does not count).
  wait_for(
      "return document.fonts.status === 'loaded' && document.getAnimations().every("
      "a => a.playState !== 'running' || a.effect.getTiming().iterations === Infinity);",
      5s);
  fs::path shot = fs::path(TALVO_SHOT_DIR) / "sign-in-host.png";
  fs::remove(shot);
  auto r = request(socket(), {{"op", "screenshot"}, {"path", shot.string()}});
  ASSERT_TRUE(r && (*r)["ok"] == true) << (r ? r->dump() : "no reply");
  EXPECT_EQ(read_file(shot).substr(1, 3), "PNG");
}

// Hidden in the tray, the sign-in screen lets its cover wall go (the web
// view tells the page it is hidden); the tray icon's click shows the window
// with the screen at once and the wall back.
TEST_F(PageInHost, TheCoverWallGoesWhileHiddenAndComesBackWithTheWindow) {
  start();
  wait_loaded();
  ASSERT_TRUE(wait_for("return !!document.querySelector('#root .auth .cover-wall img');", 30s))
      << "the sign-in screen with its wall did not appear: " << read_file(log());

  auto hide = request(
      socket(), {{"op", "invoke"}, {"cmd", "plugin:window|hide"}, {"args", {{"label", "main"}}}});
  ASSERT_TRUE(hide && (*hide)["ok"] == true) << (hide ? hide->dump() : "no reply");
  EXPECT_TRUE(wait_for("return document.visibilityState === 'hidden';", 10s))
      << "the page was not told that the window is hidden";
  // The page lets it go after ten seconds hidden; timers of a hidden page
  // run about once a second, so give it more.
  EXPECT_TRUE(wait_for("return !document.querySelector('.cover-wall');", 40s))
      << "the wall stayed while the window was hidden";
  EXPECT_EQ(eval("return !!document.querySelector('.auth .welcome');"), true);

  auto click = request(socket(), {{"op", "tray.icon"},
                                  {"tray", "main"},
                                  {"kind", "click"},
                                  {"button", "left"},
                                  {"state", "up"}});
  ASSERT_TRUE(click && (*click)["ok"] == true) << (click ? click->dump() : "no reply");
  EXPECT_EQ(window().value("visible", false), true);
  EXPECT_TRUE(
      wait_for("return document.visibilityState === 'visible' &&"
               " document.querySelectorAll('.cover-wall img').length === 48;",
               20s))
      << "the wall did not come back with the window";
}

// Sign-up in the web view itself: the code field has the focus as soon as
// the code step appears (the phone step before it has a name field), and the
// test notice is drawn with its emoji and the Persian texts with their
// non-joiners; the screenshot is kept for a reader to see both.
TEST_F(PageInHost, SignUpCodeStepHasTheFocusAndTheTestNotice) {
  start();
  wait_loaded();
  ASSERT_TRUE(wait_for("return !!document.querySelector('#root .auth .welcome');", 30s));
  eval(
      "const b = Array.from(document.querySelectorAll('.welcome-actions button'))"
      "  .find(e => e.textContent === 'رایگان تستش کن'); b.click(); return true;");
  ASSERT_TRUE(wait_for("return document.querySelectorAll('.auth-card input').length === 2;", 10s));
  eval(
      "const set = (el, v) => { Object.getOwnPropertyDescriptor(HTMLInputElement.prototype,"
      "  'value').set.call(el, v); el.dispatchEvent(new Event('input', { bubbles: true })); };"
      "const [name, phone] = document.querySelectorAll('.auth-card input');"
      "set(name, 'Sara'); set(phone, '09351234567');"
      "document.querySelector('.auth-card button[type=submit]').click(); return true;");
  ASSERT_TRUE(wait_for("return !!document.querySelector('.code-field input');", 10s))
      << page_text();
  auto page = eval(
      "return { focused: document.activeElement === document.querySelector('.code-field input'),"
      " notices: Array.from(document.querySelectorAll('.notice')).map(e => e.textContent) };");
  EXPECT_EQ(page["focused"], true) << "the code field of sign-up does not have the focus";
  ASSERT_EQ(page["notices"].size(), 1u) << page.dump();
  // clang-format off
  EXPECT_EQ(page["notices"][0],
            "🧪 حالت تست: کد به\u200cجای پیامک برای پشتیبانی فرستاده شد."
            " برای گرفتن کد به پشتیبانی پیام بده.");
  // clang-format on

  wait_for(
      "return document.fonts.status === 'loaded' && document.getAnimations().every("
      "a => a.playState !== 'running' || a.effect.getTiming().iterations === Infinity);",
      5s);
  fs::path shot = fs::path(TALVO_SHOT_DIR) / "sign-up-code-host.png";
  fs::remove(shot);
  auto r = request(socket(), {{"op", "screenshot"}, {"path", shot.string()}});
  ASSERT_TRUE(r && (*r)["ok"] == true) << (r ? r->dump() : "no reply");
  EXPECT_EQ(read_file(shot).substr(1, 3), "PNG");
}

// What the X server shows in the window's place (the window is centred on
// the 1920x1080 screen): the white root of the display, a window without
// content (black), or a drawn window. Read with xwd.
enum class Screen { Unreadable, Nothing, Black, Drawn };

Screen window_area(const std::string& display) {
  std::string cmd = "xwd -root -silent -display " + display;
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return Screen::Unreadable;
  std::string data;
  char buf[1 << 16];
  std::size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) data.append(buf, n);
  if (pclose(p) != 0 || data.size() < 100) return Screen::Unreadable;
  auto u = [&](std::size_t i) {
    const auto* b = reinterpret_cast<const unsigned char*>(data.data()) + i * 4;
    return (std::uint32_t(b[0]) << 24) | (std::uint32_t(b[1]) << 16) | (std::uint32_t(b[2]) << 8) |
           std::uint32_t(b[3]);
  };
  const std::size_t header = u(0), width = u(4), height = u(5), bits = u(11), line = u(12),
                    colours = u(19);
  const std::size_t step = bits / 8, start = header + colours * 12;
  if (step < 3 || width < 1920 || height < 1080 || data.size() < start + line * 1080) {
    return Screen::Unreadable;
  }
  std::size_t black = 0, white = 0, seen = 0;
  for (std::size_t y = 180; y < 900; y += 8) {
    for (std::size_t x = 400; x < 1520; x += 8) {
      const auto* px =
          reinterpret_cast<const unsigned char*>(data.data()) + start + y * line + x * step;
      const int lo = std::min({px[0], px[1], px[2]}), hi = std::max({px[0], px[1], px[2]});
      ++seen;
      if (lo >= 250)
        ++white;
      else if (hi <= 2)
        ++black;
    }
  }
  if (white * 2 > seen) return Screen::Nothing;
  if (black * 2 > seen) return Screen::Black;
  return Screen::Drawn;
}

class FirstFrame : public PageInHost {
 protected:
  FirstFrame() { white_root_ = true; }
};

// From the moment the program starts until the sign-in screen is up, the
// screen never shows the window black: before the page has drawn, the
// window shows the page's base colour.
TEST_F(FirstFrame, TheWindowIsNeverBlackBeforeThePageHasDrawn) {
  if (!find_program("xwd")) GTEST_SKIP() << "xwd (x11-apps) is not installed";
  start();
  int black = 0, drawn = 0, captures = 0, unreadable_in_a_row = 0;
  bool signed_out_screen = false;
  auto deadline = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < deadline && !(signed_out_screen && drawn > 3)) {
    Screen s = window_area(display_->name());
    // xwd walks the window tree, and gives up with BadWindow when a window
    // of the starting program goes away under it: that picture is lost, not
    // the screen.
    if (s == Screen::Unreadable) {
      ASSERT_LT(++unreadable_in_a_row, 5) << "xwd gave no picture of the screen";
      continue;
    }
    unreadable_in_a_row = 0;
    ++captures;
    if (s == Screen::Black) ++black;
    if (s == Screen::Drawn) ++drawn;
    if (captures % 8 == 0) {
      signed_out_screen = eval("return !!document.querySelector('#root .auth .welcome');") == true;
    }
  }
  EXPECT_TRUE(signed_out_screen) << "the sign-in screen did not appear";
  EXPECT_GT(drawn, 0) << "the window was never seen drawn";
  EXPECT_EQ(black, 0) << "the window showed black in " << black << " of " << captures
                      << " pictures of the screen";
}

// The test service is an input of the test variant alone: the shipped
// program holds neither of its names, so it cannot read them.
TEST(ShippedProgram, HoldsNoTestServiceInput) {
  if (!fs::exists(TALVO_BIN) || !fs::exists(TALVO_TEST_BIN)) {
    GTEST_SKIP() << "the program and its test variant were not built (they need WebKitGTK)";
  }
  const std::string shipped = read_file(TALVO_BIN);
  const std::string variant = read_file(TALVO_TEST_BIN);
  ASSERT_FALSE(shipped.empty());
  for (const auto& name : kTestInputs) {
    EXPECT_EQ(shipped.find(name), std::string::npos) << name << " is in the shipped program";
    // The same search finds it where it is meant to be.
    EXPECT_NE(variant.find(name), std::string::npos) << name << " is missing from the variant";
  }
}

}  // namespace
