// The program's own start-up: game DNS mode's background tasks with the
// stand-in PowerShell found beside the program.

#include "src/app/setup.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "src/app/app_config.h"
#include "src/app/command_table.h"
#include "src/app/window_tray.h"
#include "src/dns/env.h"
#include "tests/dns/dns_fixture.h"

namespace talvo::dns {
namespace {

using namespace std::chrono_literals;

TEST(DnsSetup, TheStartUpSyncReadsRulesLeftByAnEarlierRun) {
  http::testing::TempDir dir;
  const auto out = dir.path() / "out";
  std::filesystem::create_directories(out);
  std::filesystem::create_symlink(TALVO_POWERSHELL, out / "powershell");
  const auto table = dir.path() / "nrpt.json";
  // The name server is on loopback, where nothing answers: verification
  // fails quickly and sends nothing off the machine.
  ASSERT_FALSE(platform::writeNrptTable(
      table.string(), {{{"{old}", {".ea.com", "ea.com"}, {"127.0.0.1"}, "talvo"}}, 0}));
  // Read by the stand-in that the program starts (this test's own variable;
  // set before any thread of the app exists).
  ::setenv("TALVO_PS_NRPT", table.c_str(), 1);

  framework::AppBuilder b;
  b.setup(app::setup_app).invoke_handler(app::dispatch_command);
  framework::HeadlessApp::Options o;
  o.local_data_dir = dir.path() / "data";
  o.resource_dir = out;
  o.args = {"talvo", "--minimized"};
  framework::HeadlessApp headless(b.take(), app::build_app_config(), o);
  ASSERT_TRUE(headless.start().ok());

  const auto env = headless.state<DnsEnv>();
  ASSERT_NE(env, nullptr);
  EXPECT_EQ(env->powershell, out / "powershell");
  auto state = headless.state<core::AppState>();
  ASSERT_TRUE(headless.wait_for([&] { return state->dns_state.get().active; }, 10s));
  const core::DnsStatus s = state->dns_state.get();
  EXPECT_EQ(s.server, "127.0.0.1");
  EXPECT_EQ(s.zones, 1);
  EXPECT_EQ(s.verified, false);
  ASSERT_TRUE(headless.wait_for(
      [&] { return headless.tray_by_id("main")->tooltip() == "talvo — DNS بازی روشنه"; }, 5s));
  EXPECT_EQ(headless.events().size(), 1u);
  ::unsetenv("TALVO_PS_NRPT");
}

}  // namespace
}  // namespace talvo::dns
