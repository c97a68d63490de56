// The page inside the real desktop program under Xvfb, talking to a service
// of our own: the test variant is pointed at a loopback HTTPS server that
// answers the account summary with 401, so the page boots through the host's
// bridge (not the browser-mode mock), asks for the summary through
// api_request, and lands on the sign-in screens. The screenshot it takes is
// kept in the build folder as the run's artifact.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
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
      } else {
        c.write(TestServer::response(200, "{}", type));
      }
    });
    extra_env_ = {"TALVO_TEST_SERVICE_BASE=" + server_->base(),
                  "TALVO_TEST_CA_FILE=" + server_->ca_file().string()};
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

  std::unique_ptr<TestServer> server_;
};

TEST_F(PageInHost, BootsThroughTheHostBridgeToTheSignInScreen) {
  start();
  wait_loaded();

  ASSERT_TRUE(wait_for("return !!document.querySelector('#root .auth .welcome');", 30s))
      << "the sign-in screen did not appear; the page shows: "
      << eval("return document.getElementById('root').innerText;").dump()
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
