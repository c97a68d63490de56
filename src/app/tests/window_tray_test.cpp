/*
 * Tests how the main window closes, comes forward and reacts to a second start, using the call log
 * to check both the steps and their order. The first group runs on the fixture's program with its
 * hidden window. The second builds bare programs without the setup hook, to show that the same
 * functions do nothing when no window is labelled main.
 */
#include "src/app/window_tray.h"

#include <gtest/gtest.h>

#include "src/app/mini_mode.h"
#include "src/app/tests/window_fixture.h"

namespace talvo::app {
namespace {

using framework::WindowEvent;
using Calls = std::vector<std::string>;

class MainWindow : public testing::WindowTest {};

TEST_F(MainWindow, CloseIsRefusedAndOnlyHides) {
  // The window starts hidden, so it is shown first to make the hiding a real change.
  show_main_window(*app_);
  app_->log().clear();
  EXPECT_TRUE(app_->request_close("main"));
  EXPECT_EQ(calls(), Calls{"main.hide"});
  ASSERT_EQ(app_->window("main"), window_);  // still there, never destroyed
  EXPECT_FALSE(window_->is_visible());
  EXPECT_FALSE(app_->exit_code().has_value());
}

TEST_F(MainWindow, CloseStaysRefusedWhenHidingFails) {
  show_main_window(*app_);
  app_->log().fail_call("main.hide", "cannot hide");
  EXPECT_TRUE(app_->request_close("main"));
  EXPECT_EQ(app_->window("main"), window_);
}

TEST_F(MainWindow, OtherWindowEventsDoNothing) {
  for (auto kind : {WindowEvent::Kind::Focused, WindowEvent::Kind::Unfocused,
                    WindowEvent::Kind::Resized, WindowEvent::Kind::Moved}) {
    WindowEvent event(kind);
    // The hook is called directly so that the event can be inspected afterwards for a refused
    // close.
    on_main_window_event(*window_, event);
    EXPECT_FALSE(event.close_prevented());
  }
  EXPECT_TRUE(calls().empty());
}

TEST_F(MainWindow, SecondStartShowsUnminimisesAndFocusesIgnoringItsArguments) {
  // Minimizing first gives the second start a state to undo; its --minimized argument must not
  // keep the window down.
  ASSERT_TRUE(window_->minimize().ok());
  app_->log().clear();
  app_->second_instance({"/usr/bin/talvo", "--minimized"}, "/somewhere");
  EXPECT_EQ(calls(), (Calls{"main.show", "main.unminimize", "main.focus"}));
  EXPECT_TRUE(window_->is_visible());
  EXPECT_FALSE(window_->minimized());
  EXPECT_TRUE(window_->focused());
  EXPECT_TRUE(mini_events().empty());
}

TEST_F(MainWindow, ShowingGoesOnPastAFailingStep) {
  for (const char* failing : {"main.show", "main.unminimize", "main.focus"}) {
    app_->log().clear();
    app_->log().fail_call(failing, "refused");
    show_main_window(*app_);
    // The failing call is logged as well, so the expected list is the same in each round and shows
    // that the later steps were still tried.
    EXPECT_EQ(calls(), (Calls{"main.show", "main.unminimize", "main.focus"})) << failing;
    // Without this the failures would add up, and later rounds would no longer test a single
    // failing step.
    app_->log().clear_failure(failing);
  }
}

TEST(MainWindowMissing, NothingHappensWithoutAMainWindow) {
  framework::AppBuilder b;
  b.invoke_handler(dispatch_command);
  framework::AppConfig config;  // no windows at all
  framework::HeadlessApp app(b.take(), config, framework::HeadlessApp::Options{});
  ASSERT_TRUE(app.start().ok());
  EXPECT_EQ(main_webview_window(app), nullptr);
  show_main_window(app);
  on_second_instance(app, {"talvo"}, "/");
  // A missing window counts as success for both forms, and the set_mini command below likewise
  // answers null instead of an error.
  EXPECT_TRUE(apply_mini_mode(app, true).ok());
  EXPECT_TRUE(apply_mini_mode(app, false).ok());
  auto answer = app.invoke("set_mini", {{"mini", true}});
  ASSERT_TRUE(answer.has_value());
  ASSERT_TRUE(answer->ok());
  EXPECT_EQ(answer->value(), nlohmann::json(nullptr));
  EXPECT_TRUE(app.calls().empty());
  EXPECT_TRUE(app.events().empty());
}

TEST(MainWindowMissing, AWindowWithAnotherLabelIsNotTheMainWindow) {
  framework::AppConfig config;
  // Created hidden, so a function that wrongly picked this window would be caught by the
  // visibility check.
  config.windows.push_back({.label = "other", .visible = false});
  framework::HeadlessApp app(framework::AppBuilder().take(), config,
                             framework::HeadlessApp::Options{});
  ASSERT_TRUE(app.start().ok());
  EXPECT_EQ(main_webview_window(app), nullptr);
  show_main_window(app);
  EXPECT_FALSE(app.window("other")->is_visible());
  EXPECT_TRUE(app.calls().empty());
}

}  // namespace
}  // namespace talvo::app
