// A payment receipt picked and uploaded from the plans screen, inside the
// real desktop program under Xvfb: the test variant talks to a loopback
// HTTPS service of the test's own that holds one open invoice, the file
// dialog's answer is scripted through the automation socket (the native
// dialog cannot be driven), and the upload is checked as the service
// receives it.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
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

// Plays one signed-in user's receipt upload from end to end, with the service's answers held in
// these constants and in order(). The fixture prepares the server, the receipt on disk and a
// stored session before the test starts the program, which gets the service's address and
// certificate through its environment. The test then clicks through the page, first with a
// cancelled pick and then with a real one. One flag, proved_, links the two sides: the upload sets
// it, and from then on the service reports the invoice as pending.
const char* kOverview = R"({
  "user": {"name": "Test", "phone": "09120000000", "role": "user"},
  "sub": {"active": false, "kind": null, "plan": null, "endsAt": null},
  "dns": null, "ips": [], "maxIps": 3, "currentIp": "203.0.113.7", "registered": false,
  "trial": {"available": false, "days": 3},
  "pendingOrder": {"_id": "o 1", "number": 1001, "plan": "quarterly", "amount": 293037,
                   "status": "awaiting_payment", "createdAt": "2026-06-03T06:30:00Z"}})";
// The quarterly entry matches the open invoice in plan and in its 90 days, but not in price:
// 293000 here against the invoice's own amount of 293037.
const char* kPlans = R"({"monthly": {"months": 1, "days": 30, "price": 125000},
  "quarterly": {"months": 3, "days": 90, "price": 293000},
  "yearly": {"months": 12, "days": 365, "price": 1124000}})";

// Builds the invoice in the given status; the other fields stay fixed, with rial at ten times
// amount (293037 gives 2930370). The id must equal pendingOrder's _id above. Its space is
// deliberate input: it reaches the service as %20, so the upload's target is
// /api/orders/o%201/proof.
std::string order(const std::string& status) {
  return json{{"id", "o 1"},
              {"number", 1001},
              {"plan", "quarterly"},
              {"days", 90},
              {"amount", 293037},
              {"rial", 2930370},
              {"auto", false},
              {"status", status},
              {"card", {{"number", "6037990000001234"}, {"name", "Holder"}, {"bank", "Bank"}}},
              {"discountCode", nullptr},
              {"discountAmount", 0},
              {"note", nullptr},
              {"expiresAt", nullptr}}
      .dump();
}

// A small PNG: the signature, then bytes the service would look at.
const std::string kReceipt = std::string("\x89PNG\r\n\x1a\n", 8) + "receipt-bytes-for-the-test";

// Holds the invoice's state on the service's side for one test. GoogleTest makes a new fixture for
// each test, so proved_ starts false and is never set back.
class PageReceiptInHost : public Desktop {
 protected:
  void SetUp() override {
    if (!fs::exists(TALVO_TEST_BIN)) {
      GTEST_SKIP() << "the test variant of the program was not built (it needs WebKitGTK)";
    }
    Desktop::SetUp();
    // A skip inside the base's SetUp returns only from that function, so it has to be checked here
    // before the rest is built.
    if (IsSkipped()) return;
    server_ = std::make_unique<TestServer>();
    // Needs this for proved_ and its mutex. A request that matches none of the branches still gets
    // 200 with an empty object.
    server_->respond([this](const Received& r, TestServer::Connection& c) {
      const std::vector<std::string> type = {"Content-Type: application/json"};
      std::string body = "{}";
      if (r.method == "GET" && r.target == "/api/panel/overview") {
        body = kOverview;
      } else if (r.method == "GET" && r.target == "/api/plans") {
        body = kPlans;
      } else if (r.method == "GET" && r.target == "/api/orders/payment-info") {
        body = R"({"ready": true, "auto": false})";
      } else if (r.method == "GET" && r.target == "/api/orders/current") {
        // The lock keeps this read of proved_ apart from the write in the upload branch. The
        // invoice is wrapped in an "order" field here, while the upload's answer is the bare
        // invoice.
        std::lock_guard lock(mutex_);
        body = R"({"order": )" + order(proved_ ? "pending" : "awaiting_payment") + "}";
      } else if (r.method == "GET" && r.target == "/api/games") {
        body = "[]";
      } else if (r.method == "POST" && r.target == "/api/orders/o%201/proof") {
        std::lock_guard lock(mutex_);
        proved_ = true;
        body = order("pending");
      }
      c.write(TestServer::response(200, body, type));
    });
    // Has to be filled before start(), which the test calls after SetUp.
    extra_env_ = {"TALVO_TEST_SERVICE_BASE=" + server_->base(),
                  "TALVO_TEST_CA_FILE=" + server_->ca_file().string()};
    receipt_ = root_ / "Pictures" / "receipt.png";
    fs::create_directories(receipt_.parent_path());
    // The temporary stream closes at the end of the statement, so the bytes are on disk before the
    // program can be asked to read them.
    std::ofstream(receipt_, std::ios::binary) << kReceipt;
    fs::create_directories(root_ / "data" / "app.talvo.desktop");
    // The value of ts comes back as the cookie ts=test-session, which the test expects on the
    // upload.
    std::ofstream(root_ / "data" / "app.talvo.desktop" / "session.json")
        << R"({"ts":"test-session"})";
  }

  std::string shown() { return page_text() + "\nprogram log:\n" + read_file(log()); }

  // Clicks the first element that matches the selector and holds the text.
  void click(const std::string& selector, const std::string& text) {
    eval("const e = Array.from(document.querySelectorAll(" + json(selector).dump() +
         ")).find(e => e.textContent.includes(" + json(text).dump() +
         ")); if (e) e.click(); return !!e;");
  }

  std::unique_ptr<TestServer> server_;
  fs::path receipt_;
  // Guards proved_, which only the service's handler touches.
  std::mutex mutex_;
  bool proved_ = false;
};

TEST_F(PageReceiptInHost, PicksAReceiptAndUploadsItToTheService) {
  start();
  wait_loaded();
  ASSERT_TRUE(wait_for("return !!document.querySelector('.shell-body');", 30s))
      << "the page did not sign in: " << shown();
  // The launcher's notice about the open invoice leads to the plans screen.
  ASSERT_TRUE(wait_for("return !!document.querySelector('.launcher-notice.is-order button');", 20s))
      << shown();
  eval("document.querySelector('.launcher-notice.is-order button').click(); return true;");
  ASSERT_TRUE(wait_for("return !!document.querySelector('.invoice .receipt-drop');", 20s))
      << "no invoice on the plans screen: " << shown();

  // A cancelled pick changes nothing.
  auto r = request(socket(), {{"op", "dialog.pick"}, {"path", nullptr}});
  ASSERT_TRUE(r && (*r)["ok"] == true) << (r ? r->dump() : "no reply");
  eval("document.querySelector('.invoice .receipt-drop').click(); return true;");
  // The click returns before the page has asked for a file, so the question is polled for: up to
  // 50 times, 100 ms apart, about 5 seconds. A null value means not asked yet; a missing reply
  // ends the loop at once and fails the assertion below.
  auto asked = request(socket(), {{"op", "dialog.asked"}});
  for (int i = 0; i < 50 && asked && (*asked)["value"].is_null(); ++i) {
    std::this_thread::sleep_for(100ms);
    asked = request(socket(), {{"op", "dialog.asked"}});
  }
  ASSERT_TRUE(asked && (*asked)["value"].is_object()) << "the page never asked for a file";
  EXPECT_EQ((*asked)["value"]["filters"][0]["extensions"], (json{"jpg", "jpeg", "png", "webp"}));
  // A cancelled pick leaves no change on the page to wait for, so a fixed pause gives a wrong
  // change time to show before the label and the button are checked.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(
      eval("return document.querySelector('.invoice .receipt-drop .receipt-main').textContent;"),
      "انتخاب عکس رسید");
  EXPECT_EQ(eval("return document.querySelector('.invoice-proof .btn-primary').disabled;"), true);

  // Now a file is chosen: its name shows and the send button opens.
  r = request(socket(), {{"op", "dialog.pick"}, {"path", receipt_.string()}});
  ASSERT_TRUE(r && (*r)["ok"] == true);
  eval("document.querySelector('.invoice .receipt-drop').click(); return true;");
  // The label carries the file's name alone, without its folder.
  ASSERT_TRUE(wait_for(
      "return document.querySelector('.invoice .receipt-drop .receipt-main').textContent === "
      "'انتخاب شد: receipt.png';",
      10s))
      << shown();
  eval("document.querySelector('.invoice-proof .btn-primary').click(); return true;");
  // This wait comes before the requests are read: the checking view follows the service's pending
  // status, so by then the upload has arrived.
  ASSERT_TRUE(wait_for("return !!document.querySelector('.invoice .invoice-checking');", 20s))
      << "the page did not move on to the check: " << shown();

  auto requests = server_->requests();
  auto upload = std::find_if(requests.begin(), requests.end(), [](const Received& q) {
    return q.method == "POST" && q.target == "/api/orders/o%201/proof";
  });
  ASSERT_NE(upload, requests.end()) << "the receipt never reached the service";
  EXPECT_EQ(upload->header("Cookie"), "ts=test-session");
  const std::string type = upload->header("Content-Type");
  // Searching backwards from position 0 can match only at the very start, so this is a prefix
  // test; the boundary after it is free to vary.
  ASSERT_EQ(type.rfind("multipart/form-data; boundary=", 0), 0u) << type;
  // Refers into the local requests list, which lives to the end of the test.
  const std::string& body = upload->body;
  EXPECT_NE(body.find("name=\"receipt\"; filename=\"receipt.png\""), std::string::npos) << body;
  EXPECT_NE(body.find("Content-Type: image/png"), std::string::npos) << body;
  EXPECT_NE(body.find(kReceipt), std::string::npos) << "the file's bytes are not in the upload";
  // No tracking code was typed: no such field.
  EXPECT_EQ(body.find("trackingCode"), std::string::npos) << body;

  // The result is not checked: if animations still run after 5 seconds, the picture is taken
  // anyway. Endless animations are left out, since they would never finish.
  wait_for(
      "return document.fonts.status === 'loaded' && document.getAnimations().every("
      "a => a.playState !== 'running' || a.effect.getTiming().iterations === Infinity);",
      5s);
  fs::path shot = fs::path(TALVO_SHOT_DIR) / "receipt-host.png";
  // Removes the picture of an earlier run, so that a file found there afterwards comes from this
  // one.
  fs::remove(shot);
  r = request(socket(), {{"op", "screenshot"}, {"path", shot.string()}});
  EXPECT_TRUE(r && (*r)["ok"] == true) << (r ? r->dump() : "no reply");
}

}  // namespace
