// Game DNS mode switched on and off from the page, inside the real desktop
// program under Xvfb: the test variant talks to a loopback HTTPS service of
// the test's own (account summary, catalogue, zones, registration), and runs
// the stand-in PowerShell beside it, whose policy table lies in the test's
// folder. The whole test runs in a network namespace of its own with only
// the loopback device, so that the program's checks of the rule (a name
// lookup, the DNS server's ping) cannot leave the machine.

#include <gtest/gtest.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "platform/nrpt_table.h"
#include "tests/desktop/desktop_fixture.h"
#include "tests/http/test_server.h"

namespace {

using namespace talvo::desktop_testing;
using nlohmann::json;
using talvo::http::testing::Received;
using talvo::http::testing::TestServer;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The account of a signed-in user with an active plan and the service's
// DNS server on loopback; one DNS game in the catalogue.
const char* kOverview = R"({
  "user": {"name": "Test", "phone": "09120000000", "role": "user"},
  "sub": {"active": true, "kind": "paid", "plan": "monthly", "endsAt": "2099-01-01T00:00:00Z"},
  "dns": "127.0.0.1", "ips": [], "maxIps": 3, "currentIp": "203.0.113.7", "registered": false,
  "trial": {"available": false, "days": 3}, "pendingOrder": null})";
const char* kGames =
    R"([{"id": "cod", "name": "Call of Duty", "cover": "", "platforms": ["windows"], "method": "dns"}])";
const char* kZones = R"({"dnsIp": "127.0.0.1", "zones": ["callofduty.com", "ea.com"]})";

// Brings the loopback device of the current network namespace up.
bool loopback_up() {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  bool ok = ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
  ifr.ifr_flags |= IFF_UP | IFF_RUNNING;
  ok = ok && ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
  close(fd);
  return ok;
}

class PageDnsInHost : public Desktop {
 protected:
  void SetUp() override {
    if (!fs::exists(TALVO_TEST_BIN) ||
        !fs::exists(fs::path(TALVO_TEST_BIN).parent_path() / "powershell")) {
      GTEST_SKIP() << "the test variant of the program or the stand-in beside it was not built";
    }
    if (geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace of its own";
    // An anonymous namespace: it goes away with this process, and the
    // display, the service and the program below all live in it.
    if (unshare(CLONE_NEWNET) != 0)
      GTEST_SKIP() << "unshare(CLONE_NEWNET): " << std::strerror(errno);
    ASSERT_TRUE(loopback_up()) << "could not bring lo up in the test's namespace";
    Desktop::SetUp();
    if (IsSkipped()) return;
    table_ = root_ / "nrpt" / "nrpt.json";
    fs::create_directories(table_.parent_path());
    server_ = std::make_unique<TestServer>();
    server_->respond([](const Received& r, TestServer::Connection& c) {
      const std::vector<std::string> type = {"Content-Type: application/json"};
      std::string body = "{}";
      if (r.method == "GET" && r.target == "/api/panel/overview")
        body = kOverview;
      else if (r.method == "GET" && r.target == "/api/games")
        body = kGames;
      else if (r.method == "GET" && r.target == "/api/zones")
        body = kZones;
      else if (r.target == "/api/panel/ips")
        body = R"({"ok": true})";
      c.write(TestServer::response(200, body, type));
    });
    extra_env_ = {"TALVO_TEST_SERVICE_BASE=" + server_->base(),
                  "TALVO_TEST_CA_FILE=" + server_->ca_file().string(),
                  "TALVO_PS_NRPT=" + table_.string(),
                  "TALVO_PS_LOG=" + (root_ / "ps.log").string()};
  }

  // The rules of the test's policy table that carry our comment.
  std::vector<talvo::platform::NrptRule> our_rules() {
    std::vector<talvo::platform::NrptRule> out;
    auto t = talvo::platform::readNrptTable(table_.string());
    if (!t) return out;
    for (const auto& r : t.value().rules) {
      if (r.comment == "talvo") out.push_back(r);
    }
    return out;
  }

  std::string shown() {
    return page_text() + "\nstand-in runs:\n" + read_file(root_ / "ps.log") + "\nprogram log:\n" +
           read_file(log());
  }

  fs::path table_;
  std::unique_ptr<TestServer> server_;
};

TEST_F(PageDnsInHost, TurnsADnsGameOnFromItsSheetAndOffFromTheSessionBar) {
  // A signed-in session, so that the registration after the change is sent.
  fs::create_directories(root_ / "data" / "app.talvo.desktop");
  {
    std::ofstream(root_ / "data" / "app.talvo.desktop" / "session.json")
        << R"({"ts":"test-session"})";
  }
  start();
  wait_loaded();
  ASSERT_TRUE(wait_for("return !!document.querySelector('.game-cell[data-game=\"cod\"]');", 30s))
      << "the launcher did not show the catalogue: " << shown();
  EXPECT_TRUE(our_rules().empty());
  EXPECT_EQ(eval("return document.querySelector('.titlebar .pill').textContent;"), "خاموش");

  // The sheet, and its one button for a game this PC cannot open by itself.
  eval("document.querySelector('.game-cell[data-game=\"cod\"]').click(); return true;");
  ASSERT_TRUE(wait_for("return !!document.querySelector('.sheet .sheet-actions .btn-lg');", 10s))
      << shown();
  EXPECT_EQ(eval("return document.querySelector('.sheet .sheet-actions .btn-lg').textContent;"),
            "روشن کن");
  eval("document.querySelector('.sheet .sheet-actions .btn-lg').click(); return true;");

  ASSERT_TRUE(
      wait_for("return !!document.querySelector('.session-bar[data-mode=\"dns\"]') && "
               "!document.querySelector('.sheet');",
               60s))
      << "the DNS session did not come on: " << shown();
  // The rule is in the table, for the service's zones and its server.
  auto rules = our_rules();
  ASSERT_EQ(rules.size(), 1u) << shown();
  EXPECT_EQ(rules[0].nameServers, (std::vector<std::string>{"127.0.0.1"}));
  EXPECT_EQ(rules[0].namespaces,
            (std::vector<std::string>{".callofduty.com", "callofduty.com", ".ea.com", "ea.com"}));

  auto page = eval(
      "const t = s => (document.querySelector(s) || {}).textContent;"
      "return { title: t('.session-bar .bar-title'), pill: t('.titlebar .pill'),"
      " side: t('.side-foot-line'), chip: t('.game-cell[data-game=\"cod\"] .game-chip') };");
  EXPECT_EQ(page["title"], "\u2068Call of Duty\u2069 · DNS بازی روشنه");
  EXPECT_EQ(page["side"], "Call of Duty");
  EXPECT_EQ(page["chip"], "روشنه");
  // The pill names the game once the rule checks out, or asks for a look
  // while the test name does not resolve to the server (as here, where the
  // program's resolver does not read the test's table).
  const std::string pill = page["pill"].get<std::string>();
  EXPECT_TRUE(pill == "DNS · \u2068Call of Duty\u2069" || pill == "DNS · نیاز به بررسی") << pill;

  // The registration that followed went through with the session: no notice about it.
  EXPECT_TRUE(wait_for("return document.querySelectorAll('.launcher-notice').length === 0;", 10s))
      << shown();

  // The picture once the entry animations of the bar and the grid have ended.
  wait_for(
      "return document.fonts.status === 'loaded' && document.getAnimations().every("
      "a => a.playState !== 'running' || a.effect.getTiming().iterations === Infinity);",
      5s);
  fs::path shot = fs::path(TALVO_SHOT_DIR) / "dns-on-host.png";
  fs::remove(shot);
  auto r = request(socket(), {{"op", "screenshot"}, {"path", shot.string()}});
  EXPECT_TRUE(r && (*r)["ok"] == true) << (r ? r->dump() : "no reply");

  // Off again from the session bar's stop button.
  eval("document.querySelector('.session-bar .bar-stop').click(); return true;");
  ASSERT_TRUE(
      wait_for("return !document.querySelector('.session-bar') && "
               "document.querySelector('.titlebar .pill').textContent === 'خاموش';",
               60s))
      << "the DNS session did not go off: " << shown();
  EXPECT_TRUE(our_rules().empty()) << shown();

  // Turning the mode on registered this connection's address, with the session.
  auto requests = server_->requests();
  auto reg = std::find_if(requests.begin(), requests.end(), [](const Received& r) {
    return r.method == "POST" && r.target == "/api/panel/ips";
  });
  ASSERT_NE(reg, requests.end()) << "no registration reached the service";
  EXPECT_EQ(reg->header("Cookie"), "ts=test-session");

  // Both changes went through the elevated road of the stand-in.
  const std::string runs = read_file(root_ / "ps.log");
  EXPECT_NE(runs.find("elevated"), std::string::npos) << runs;
}

}  // namespace
