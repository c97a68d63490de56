/*
 * Starts the program's own builder and configuration on the headless backend and checks what setup
 * leaves behind: the shared state, the data folder, the window's visibility and the DNS mode's
 * link to the tunnel. make_app directs both folders into a temporary directory, and start() runs
 * setup. Files, folder modes and planned failures therefore have to be in place before start(),
 * while state and window are examined after it. The last test reads the builder's result without
 * starting anything.
 */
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

// The application as the program registers it (app_builder is what run_app
// builds), on the headless backend.
std::unique_ptr<HeadlessApp> make_app(const testing::TempDir& dir, std::vector<std::string> args) {
  // args is the whole command line with the program path first. The folders are only named here;
  // creating the data folder is left to setup.
  HeadlessApp::Options o;
  o.local_data_dir = dir.path() / "share" / "app.talvo.desktop";
  o.resource_dir = dir.path() / "out";
  o.args = std::move(args);
  return std::make_unique<HeadlessApp>(app_builder().take(), build_app_config(), o);
}

TEST(Setup, GameDnsModeStopsATunnelThroughTunnelControl) {
  testing::TempDir dir;
  auto app = make_app(dir, {"/x/talvo", "--minimized"});
  ASSERT_TRUE(app->start().ok());
  auto env = dns::dns_env(*app);
  ASSERT_NE(env, nullptr);
  // An empty hook would leave the tunnel running when the DNS mode starts, so it must be filled in
  // before it is called.
  ASSERT_TRUE(env->stop_tunnel);
  // With no tunnel known the stop publishes off, as tunnel_stop does.
  app->runtime().spawn(env->stop_tunnel(*app), "stop");
  // The stop runs as a task on the app's runtime, so its event may arrive later. The whole list is
  // searched, because other events may come before or after it.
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
  // ordered_json keeps the order in which fields were written, where plain json would sort the
  // keys. Comparing the dumped text therefore pins the field order along with the values.
  EXPECT_EQ(nlohmann::ordered_json(state->register_state.get()).dump(),
            R"({"result":"idle","at":null,"reason":null})");
  EXPECT_EQ(nlohmann::ordered_json(state->dns_state.get()).dump(),
            R"({"active":false,"server":null,"zones":0,"verified":null,"lastError":null})");
  // The folder is new and holds no session.json, so there are no cookies to load.
  EXPECT_TRUE(state->cookies.values.empty());
  ASSERT_NE(state->http, nullptr);
  EXPECT_EQ(state->http->settings().user_agent, "talvo-desktop/0.2.1");

  struct stat st {};
  ASSERT_EQ(stat(data.c_str(), &st), 0);
  // The mask drops the file type bits. A folder that setup creates is open to its owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(Setup, ReadsTheCookiesAndLeavesAnExistingFolderAlone) {
  testing::TempDir dir;
  auto data = dir.path() / "share" / "app.talvo.desktop";
  std::filesystem::create_directories(data);
  // Set explicitly because the mode of a created folder depends on the umask. 0750 differs from
  // the 0700 of a new folder, so tightening an existing one would show up below.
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

// The argument is compared as a whole and with its case, at any position including the first.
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
      // Keeps the window's own calls, so other operations in the log don't disturb the comparison.
      if (call.starts_with("main.")) window_calls.push_back(call);
    }
    if (c.shown) {
      EXPECT_EQ(window_calls,
                (std::vector<std::string>{"main.show", "main.unminimize", "main.focus"}));
    } else {
      // A hidden start makes no window call at all, so the window has to be hidden already by
      // configuration; setup only decides whether to show it.
      EXPECT_TRUE(window_calls.empty());
    }
  }
}

TEST(Setup, FolderFailuresAreTheSetupError) {
  for (const char* which : {"local_data_dir", "resource_dir"}) {
    testing::TempDir dir;
    auto app = make_app(dir, {"talvo"});
    // Planned before start(), because setup asks for the folders while starting.
    app->log().fail_call(which, std::string(which) + " unknown");
    auto s = app->start();
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().message, std::string(which) + " unknown");
    // A failed setup must not leave an AppState registered, or later code could find one that is
    // incomplete.
    EXPECT_EQ(app->state<core::AppState>(), nullptr);
  }
}

// The second start's arguments hold no special word, yet the window hidden by the first start's
// --minimized has to appear.
TEST(Setup, SecondStartShowsTheHiddenWindow) {
  testing::TempDir dir;
  auto app = make_app(dir, {"talvo", "--minimized"});
  ASSERT_TRUE(app->start().ok());
  EXPECT_FALSE(app->window("main")->is_visible());
  app->second_instance({"talvo", "--whatever"}, "/");
  EXPECT_TRUE(app->window("main")->is_visible());
}

TEST(Setup, PluginsAreRegisteredInOrder) {
  auto spec = app_builder().take();
  EXPECT_EQ(spec.plugin_order,
            (std::vector<std::string>{"single-instance", "dialogs", "opener", "autostart"}));
  ASSERT_TRUE(spec.autostart.has_value());
  // The autostart entry passes the very word that setup looks for, so a start through it leaves
  // the window hidden.
  EXPECT_EQ(spec.autostart->launch_args, std::vector<std::string>{"--minimized"});
  EXPECT_EQ(spec.autostart->name, "talvo");
  // The hooks and the second start's callback are the program's own.
  using SecondStart = void (*)(framework::App&, std::vector<std::string>, std::string);
  using WindowHook = void (*)(framework::Window&, framework::WindowEvent&);
  using Invoke = bool (*)(framework::App&, framework::Invocation&);
  ASSERT_TRUE(spec.single_instance.has_value());
  // target() returns a pointer only when the stored callable has exactly the requested type. A
  // lambda wrapped around the function would give null, so the aliases must match the function
  // signatures exactly.
  auto* second = spec.single_instance->on_second_instance.target<SecondStart>();
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(*second, &on_second_instance);
  auto* window_hook = spec.on_window_event.target<WindowHook>();
  ASSERT_NE(window_hook, nullptr);
  EXPECT_EQ(*window_hook, &on_main_window_event);
  auto* invoke = spec.invoke_handler.target<Invoke>();
  ASSERT_NE(invoke, nullptr);
  EXPECT_EQ(*invoke, &dispatch_command);
  // Only its presence is checked here; what setup does is covered by the tests that start the app.
  EXPECT_TRUE(static_cast<bool>(spec.setup));
}

}  // namespace
}  // namespace talvo::app
