#include "src/app/setup.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "src/app/app_config.h"
#include "src/app/command_table.h"
#include "src/app/tests/test_support.h"
#include "src/app/window_tray.h"
#include "src/core/app_state.h"
#include "src/dns/env.h"
#include "src/framework/headless.h"

namespace talvo::app {
namespace {

using framework::HeadlessApp;

std::unique_ptr<HeadlessApp> make_app(const testing::TempDir& dir, std::vector<std::string> args) {
  framework::AppBuilder b;
  b.plugin_single_instance(on_second_instance)
      .plugin_dialogs()
      .plugin_opener()
      .plugin_autostart({"--minimized"}, "talvo")
      .setup(setup_app)
      .on_window_event(on_main_window_event)
      .invoke_handler(dispatch_command);
  HeadlessApp::Options o;
  o.local_data_dir = dir.path() / "share" / "app.talvo.desktop";
  o.resource_dir = dir.path() / "out";
  o.args = std::move(args);
  return std::make_unique<HeadlessApp>(b.take(), build_app_config(), o);
}

TEST(Setup, GameDnsModeStopsATunnelThroughTunnelControl) {
  testing::TempDir dir;
  auto app = make_app(dir, {"/x/talvo", "--minimized"});
  ASSERT_TRUE(app->start().ok());
  auto env = dns::dns_env(*app);
  ASSERT_NE(env, nullptr);
  ASSERT_TRUE(env->stop_tunnel);
  // With no tunnel known the stop publishes off, as tunnel_stop does.
  app->runtime().spawn(env->stop_tunnel(*app), "stop");
  EXPECT_TRUE(app->wait_for([&] {
    for (const auto& [name, payload] : app->events()) {
      if (name == "talvo://tunnel" && payload == nlohmann::json{{"state", "off"}}) return true;
    }
    return false;
  }));
}

TEST(Setup, BuildsAppStateWithItsValuesAtStart) {
  testing::TempDir dir;
  auto app = make_app(dir, {"/x/talvo"});
  ASSERT_TRUE(app->start().ok());
  auto state = app->state<core::AppState>();
  ASSERT_NE(state, nullptr);
  auto data = dir.path() / "share" / "app.talvo.desktop";
  EXPECT_EQ(state->session_file, data / "session.json");
  EXPECT_EQ(state->tunnel.service_exe,
            dir.path() / "out" / "resources" / "tunnel" / "talvo-tunnel");
  EXPECT_EQ(state->tunnel.key_file, data / "tunnel.key");
  EXPECT_EQ(state->tunnel.log_file, data / "tunnel.log");
  EXPECT_EQ(state->tunnel.pipe_name.get(), std::nullopt);
  EXPECT_EQ(state->tunnel_state.get().dump(), R"({"state":"off"})");
  EXPECT_EQ(nlohmann::json(state->register_state.get()).dump(),
            R"({"at":null,"reason":null,"result":"idle"})");
  EXPECT_EQ(nlohmann::json(state->dns_state.get()).dump(),
            R"({"active":false,"lastError":null,"server":null,"verified":null,"zones":0})");
  EXPECT_TRUE(state->cookies.values.empty());
  ASSERT_NE(state->http, nullptr);
  EXPECT_EQ(state->http->settings().user_agent, "talvo-desktop/0.2.1");

  struct stat st {};
  ASSERT_EQ(stat(data.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(Setup, ReadsTheCookiesAndLeavesAnExistingFolderAlone) {
  testing::TempDir dir;
  auto data = dir.path() / "share" / "app.talvo.desktop";
  std::filesystem::create_directories(data);
  chmod(data.c_str(), 0750);
  { std::ofstream(data / "session.json") << R"({"ts":"abc","z":"1"})"; }
  { std::ofstream(data / "other") << "keep"; }
  auto app = make_app(dir, {"talvo"});
  ASSERT_TRUE(app->start().ok());
  auto state = app->state<core::AppState>();
  EXPECT_EQ(state->cookies.values, (std::map<std::string, std::string>{{"ts", "abc"}, {"z", "1"}}));
  struct stat st {};
  ASSERT_EQ(stat(data.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0750u);
  EXPECT_TRUE(std::filesystem::exists(data / "other"));
}

TEST(Setup, OnlyAnExactMinimizedArgumentKeepsTheWindowHidden) {
  struct Case {
    std::vector<std::string> args;
    bool shown;
  };
  const std::vector<Case> cases = {
      {{"talvo"}, true},
      {{"talvo", "--minimized"}, false},
      {{"--minimized"}, false},  // the program path counts too
      {{"talvo", "x", "--minimized", "y"}, false},
      {{"talvo", "--MINIMIZED"}, true},
      {{"talvo", "--minimized=1"}, true},
      {{"talvo", "-minimized"}, true},
      {{"talvo", " --minimized"}, true},
  };
  for (const auto& c : cases) {
    testing::TempDir dir;
    auto app = make_app(dir, c.args);
    ASSERT_TRUE(app->start().ok());
    EXPECT_EQ(app->window("main")->is_visible(), c.shown) << ::testing::PrintToString(c.args);
    std::vector<std::string> window_calls;
    for (const auto& call : app->calls()) {
      if (call.starts_with("main.")) window_calls.push_back(call);
    }
    if (c.shown) {
      EXPECT_EQ(window_calls,
                (std::vector<std::string>{"main.show", "main.unminimize", "main.focus"}));
    } else {
      EXPECT_TRUE(window_calls.empty());
    }
  }
}

TEST(Setup, FolderFailuresAreTheSetupError) {
  for (const char* which : {"local_data_dir", "resource_dir"}) {
    testing::TempDir dir;
    auto app = make_app(dir, {"talvo"});
    app->log().fail_call(which, std::string(which) + " unknown");
    auto s = app->start();
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().message, std::string(which) + " unknown");
    EXPECT_EQ(app->state<core::AppState>(), nullptr);
  }
}

TEST(Setup, SecondStartShowsTheHiddenWindow) {
  testing::TempDir dir;
  auto app = make_app(dir, {"talvo", "--minimized"});
  ASSERT_TRUE(app->start().ok());
  EXPECT_FALSE(app->window("main")->is_visible());
  app->second_instance({"talvo", "--whatever"}, "/");
  EXPECT_TRUE(app->window("main")->is_visible());
}

TEST(Setup, PluginsAreRegisteredInOrder) {
  testing::TempDir dir;
  auto app = make_app(dir, {"talvo"});
  EXPECT_EQ(app->spec().plugin_order,
            (std::vector<std::string>{"single-instance", "dialogs", "opener", "autostart"}));
  ASSERT_TRUE(app->spec().autostart.has_value());
  EXPECT_EQ(app->spec().autostart->launch_args, std::vector<std::string>{"--minimized"});
  EXPECT_EQ(app->spec().autostart->name, "talvo");
}

}  // namespace
}  // namespace talvo::app
