/*
 * Drives an application through HeadlessApp, with no real window: the tests build hooks with
 * AppBuilder, hand them over with take(), start the app and then invoke commands or inject events.
 * Results are read from the answers and from the recorded list of native calls. The tests cover
 * permissions, command lookup, start-up order, injected failures, managed state and the move to
 * the main thread.
 */
#include "src/framework/headless.h"

#include <gtest/gtest.h>

namespace talvo::framework {
namespace {

AppConfig test_config() {
  AppConfig c;
  c.version = "9.9.9";
  WindowConfig w;
  w.label = "main";
  w.visible = false;
  c.windows.push_back(w);
  // Builtins missing from this list must be refused; the permission test relies on close and
  // set_size being absent.
  c.permissions.allowed_builtins = {"plugin:event|listen", "plugin:event|unlisten",
                                    "plugin:window|hide", "plugin:window|minimize",
                                    "plugin:window|start_dragging"};
  return c;
}

TEST(HeadlessApp, BuiltinsOutsideThePermissionsAreRefused) {
  AppBuilder b;
  HeadlessApp app(b.take(), test_config(), {});
  ASSERT_TRUE(app.start().ok());
  for (const char* name : {"plugin:window|close", "plugin:window|set_size", "plugin:shell|open"}) {
    auto a = app.invoke(name, {{"label", "main"}});
    ASSERT_TRUE(a.has_value());
    ASSERT_FALSE(a->ok());
    EXPECT_EQ(a->error().message, std::string(name) + " not allowed");
  }
  auto hide = app.invoke("plugin:window|hide", {{"label", "main"}});
  ASSERT_TRUE(hide && hide->ok());
  // The refused commands before this left no trace, so hide is the only call recorded.
  EXPECT_EQ(app.calls(), std::vector<std::string>{"main.hide"});
  // The command is permitted here, but no window has the label "other", so it still fails.
  auto other = app.invoke("plugin:window|minimize", {{"label", "other"}});
  ASSERT_TRUE(other && !other->ok());
  auto listen = app.invoke("plugin:event|listen", {{"event", "talvo://mini"}});
  ASSERT_TRUE(listen && listen->ok());
  EXPECT_TRUE(listen->value().is_number_unsigned());
}

TEST(HeadlessApp, UnhandledNamesAreNotFound) {
  AppBuilder b;
  b.invoke_handler([](App&, Invocation& inv) {
    // Returning false leaves the invocation unanswered by the handler, and the app then replies
    // that the command was not found. Names are compared with case, so "Known" takes this path.
    if (inv.name != "known") return false;
    inv.reply.resolve("yes");
    return true;
  });
  HeadlessApp app(b.take(), test_config(), {});
  ASSERT_TRUE(app.start().ok());
  auto a = app.invoke("Known");
  ASSERT_TRUE(a && !a->ok());
  EXPECT_EQ(a->error().message, "Command Known not found");
  auto k = app.invoke("known");
  ASSERT_TRUE(k && k->ok());
  EXPECT_EQ(k->value(), "yes");
}

TEST(HeadlessApp, SetupRunsOnceAfterWindowsExistAndCloseGoesToTheHook) {
  AppBuilder b;
  int setups = 0;
  bool window_seen = false;
  b.setup([&](App& app) -> Status {
    ++setups;
    // Records that the window already exists when setup runs, and is hidden as its configuration
    // asks.
    window_seen = app.window("main") != nullptr && !app.window("main")->is_visible();
    return {};
  });
  b.on_window_event([](Window& w, WindowEvent& e) {
    if (e.kind() == WindowEvent::Kind::CloseRequested) {
      e.prevent_close();
      (void)w.hide();
    }
  });
  HeadlessApp app(b.take(), test_config(), {});
  ASSERT_TRUE(app.start().ok());
  // A second start fails and does not run the setup hook again, so the count stays at 1.
  EXPECT_FALSE(app.start().ok());
  EXPECT_EQ(setups, 1);
  EXPECT_TRUE(window_seen);
  EXPECT_TRUE(app.request_close("main"));
  // The hook prevented the close and hid the window, so it can still be found by its label.
  EXPECT_NE(app.window("main"), nullptr);
}

// Second starts that arrive before the setup hook has returned wait for it
// and are then handed on in the order they came; later ones go at once.
TEST(HeadlessApp, SecondStartsBeforeSetupAreHandedOnOnceItReturns) {
  AppBuilder b;
  std::vector<std::string> seen;
  b.plugin_single_instance([&](App&, std::vector<std::string> args, std::string cwd) {
    // Element 0 is the program name, so at(1) is the first real argument: {"talvo", "a"} with "/1"
    // gives "a@/1".
    seen.push_back(args.at(1) + "@" + cwd);
  });
  b.setup([&](App&) -> Status {
    seen.push_back("setup");
    return {};
  });
  HeadlessApp app(b.take(), test_config(), {});
  app.second_instance({"talvo", "a"}, "/1");
  app.second_instance({"talvo", "b"}, "/2");
  EXPECT_TRUE(seen.empty());
  ASSERT_TRUE(app.start().ok());
  app.second_instance({"talvo", "c"}, "/3");
  EXPECT_EQ(seen, (std::vector<std::string>{"setup", "a@/1", "b@/2", "c@/3"}));
}

TEST(HeadlessApp, RecordsCallsInOrderAndInjectsFailures) {
  AppBuilder b;
  HeadlessApp app(b.take(), test_config(), {});
  ASSERT_TRUE(app.start().ok());
  auto w = app.window("main");
  ASSERT_TRUE(w->set_min_size({360, 520}).ok());
  // The failure is keyed by window and operation without arguments, and its text comes back as the
  // error.
  app.log().fail_call("main.set_resizable", "window gone");
  auto r = w->set_resizable(false);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().display(), "window gone");
  auto item = app.menu_item({"stop", "x", false});
  ASSERT_TRUE(item.ok());
  ASSERT_TRUE(item.value()->set_enabled(true).ok());
  // The list includes set_resizable although it failed: calls are recorded whether or not they
  // succeed.
  EXPECT_EQ(app.calls(),
            (std::vector<std::string>{"main.set_min_size 360x520", "main.set_resizable false",
                                      "menu_item stop", "item stop.set_enabled true"}));
  EXPECT_TRUE(app.off_main_calls().empty());
}

TEST(HeadlessApp, ManagedStateKeepsOneValuePerType) {
  AppBuilder b;
  HeadlessApp app(b.take(), test_config(), {});
  EXPECT_TRUE(app.manage(std::make_shared<int>(1)));
  // The second int is refused and the first value stays; a type never stored gives a null pointer.
  EXPECT_FALSE(app.manage(std::make_shared<int>(2)));
  EXPECT_EQ(*app.state<int>(), 1);
  EXPECT_EQ(app.state<double>(), nullptr);
}

// Both references must outlive the detached task. The result stays 0 until the task has answered,
// then becomes 1 for the main thread or 2 for another.
asio::awaitable<void> ask_main(App& app, std::atomic<int>& result) {
  bool on_main = co_await app.on_main([&app] { return app.on_main_thread(); });
  result = on_main ? 1 : 2;
}

TEST(HeadlessApp, OnMainRunsOnTheMainThreadFromATask) {
  AppBuilder b;
  HeadlessApp app(b.take(), test_config(), {});
  std::atomic<int> result{0};
  app.runtime().spawn(ask_main(app, result));
  EXPECT_TRUE(app.wait_for([&] { return result.load() != 0; }));
  EXPECT_EQ(result.load(), 1);
}

}  // namespace
}  // namespace talvo::framework
