/*
 * Drives the tray through a headless program and reads the results back from its call log, its
 * events, the window and the tray spec. The fixture starts the program with a hidden main window
 * and then clears the log, so what calls() returns in a click test comes from that test's own
 * steps. Tests that need the setup log, another icon or a failing build start a program of their
 * own, since the fixture's has already finished its setup.
 */
#include "src/app/tray_menu.h"

#include <gtest/gtest.h>

#include <chrono>

#include "src/app/tests/window_fixture.h"
#include "src/core/app_state.h"

namespace talvo::app {
namespace {

using framework::ButtonState;
using framework::MenuItem;
using framework::MouseButton;
using framework::TrayIconEvent;
using nlohmann::json;
using Calls = std::vector<std::string>;

class Tray : public testing::WindowTest {
 protected:
  const framework::TrayIconSpec& spec() {
    const auto* s = app_->tray_spec("main");
    EXPECT_NE(s, nullptr);
    return *s;
  }
  // The log left by show_main_window. Tests compare it with the whole of calls(), so an extra
  // resize or move fails them just as a missing step does.
  const Calls kShown{"main.show", "main.unminimize", "main.focus"};
};

TEST_F(Tray, SetupBuildsItemsMenuAndIconInOrder) {
  testing::TempDir dir;
  auto app = testing::make_window_app(dir);
  ASSERT_TRUE(app->start().ok());
  Calls tray_calls;
  for (const auto& c : app->calls()) {
    // Window calls carry the window's label as a prefix; dropping them leaves the steps that build
    // the tray.
    if (!c.starts_with("main.")) tray_calls.push_back(c);
  }
  // The 5 counts the menu's entries: four items and the separator, which is why the separator has
  // no line of its own here.
  EXPECT_EQ(tray_calls, (Calls{"menu_item open", "menu_item stop", "menu_item mini",
                               "menu_item quit", "menu 5", "tray_icon main"}));
}

TEST_F(Tray, TheMenuHasItsItemsTextsAndStatesInOrder) {
  struct Want {
    std::string id;
    std::string text;
    bool enabled;
  };
  const Want want[] = {
      {"open", "\xd8\xa8\xd8\xa7\xd8\xb2 \xda\xa9\xd8\xb1\xd8\xaf\xd9\x86 talvo", true},
      {"stop",
       "\xda\x86\xdb\x8c\xd8\xb2\xdb\x8c \xd8\xb1\xd9\x88\xd8\xb4\xd9\x86 "
       "\xd9\x86\xdb\x8c\xd8\xb3\xd8\xaa",
       false},
      {"mini", "\xd8\xad\xd8\xa7\xd9\x84\xd8\xaa \xda\xa9\xd9\x88\xda\x86\xda\xa9", true},
      {"", "", false},  // separator
      {"quit", "\xd8\xae\xd8\xb1\xd9\x88\xd8\xac", true},
  };
  ASSERT_NE(spec().menu, nullptr);
  const auto& entries = spec().menu->entries();
  // The sizes must agree before the loop, which indexes want by the positions in entries.
  ASSERT_EQ(entries.size(), std::size(want));
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const auto* item = std::get_if<std::shared_ptr<MenuItem>>(&entries[i]);
    // An empty id in want marks the separator. This comes before the null check on item, because
    // get_if gives null for an entry that holds no MenuItem.
    if (want[i].id.empty()) {
      EXPECT_TRUE(std::holds_alternative<framework::MenuSeparator>(entries[i])) << i;
      continue;
    }
    ASSERT_NE(item, nullptr) << i;
    EXPECT_EQ((*item)->id(), want[i].id);
    EXPECT_EQ((*item)->text(), want[i].text) << want[i].id;
    EXPECT_EQ((*item)->enabled(), want[i].enabled) << want[i].id;
  }
}

TEST_F(Tray, TheIconHasItsIdTooltipAndHandlersAndNoLeftClickMenu) {
  EXPECT_EQ(spec().id, "main");
  EXPECT_EQ(spec().tooltip, std::optional<std::string>("talvo"));
  EXPECT_EQ(app_->tray_by_id("main")->tooltip(), std::optional<std::string>("talvo"));
  EXPECT_FALSE(spec().menu_on_left_click);
  EXPECT_TRUE(static_cast<bool>(spec().on_menu));
  EXPECT_TRUE(static_cast<bool>(spec().on_icon));
  EXPECT_FALSE(spec().icon.has_value());  // this configuration has no window icon
  EXPECT_EQ(spec().secondary_activate_item, std::optional<std::string>("open"));
}

TEST_F(Tray, TheIconIsTheDefaultWindowIconWhenThereIsOne) {
  // Two by one pixels at four bytes each make eight bytes. The values all differ, so a changed
  // order would show.
  framework::Icon icon{2, 1, {1, 2, 3, 4, 5, 6, 7, 8}};
  testing::TempDir dir;
  auto app = testing::make_window_app(dir, icon);
  ASSERT_TRUE(app->start().ok());
  const auto* s = app->tray_spec("main");
  ASSERT_NE(s, nullptr);
  ASSERT_TRUE(s->icon.has_value());
  EXPECT_EQ(s->icon->width, 2u);
  EXPECT_EQ(s->icon->rgba, icon.rgba);
}

TEST_F(Tray, TheStatusItemIsHandedToAppStateAndRetitlesTheMenu) {
  auto state = app_->state<core::AppState>();
  ASSERT_NE(state, nullptr);
  auto stop = state->tray_status_item.get();
  ASSERT_NE(stop, nullptr);
  EXPECT_EQ(stop->id(), "stop");
  const auto& entry = std::get<std::shared_ptr<MenuItem>>(spec().menu->entries()[1]);
  // Equal pointers mean one shared item, which is why the changes made through stop below can be
  // read through entry.
  EXPECT_EQ(stop, entry);
  ASSERT_TRUE(stop->set_text("turn off").ok());
  ASSERT_TRUE(stop->set_enabled(true).ok());
  EXPECT_EQ(entry->text(), "turn off");
  EXPECT_TRUE(entry->enabled());
}

TEST_F(Tray, AFailureWhileBuildingIsTheSetupError) {
  // The three names are the stages of build_tray in order. The icon is made last, so whichever
  // stage fails, no tray with this id may exist afterwards.
  for (const char* failing : {"menu_item", "menu", "tray_icon"}) {
    testing::TempDir dir;
    auto app = testing::make_window_app(dir);
    // Set before start, because the tray is built inside it.
    app->log().fail_call(failing, std::string(failing) + " broke");
    auto s = app->start();
    ASSERT_FALSE(s.ok()) << failing;
    EXPECT_EQ(s.error().message, std::string(failing) + " broke");
    EXPECT_EQ(app->tray_by_id("main"), nullptr);
  }
}

TEST_F(Tray, OpenShowsTheWindow) {
  app_->click_menu_item("main", "open");
  EXPECT_EQ(calls(), kShown);
  EXPECT_TRUE(window_->is_visible());
  EXPECT_TRUE(mini_events().empty());
}

TEST_F(Tray, MiniAlwaysSwitchesToTheCompactForm) {
  app_->click_menu_item("main", "mini");
  EXPECT_TRUE(window_->is_visible());
  EXPECT_FALSE(window_->resizable());
  EXPECT_EQ(window_->position().x, 1520);
  EXPECT_EQ(window_->position().y, 444);
  // Moving the window away makes the second choice visible: it must place the window again
  // although the form is already compact, and send a second true instead of switching back.
  ASSERT_TRUE(window_->set_position({0, 0}).ok());
  app_->click_menu_item("main", "mini");
  EXPECT_EQ(window_->position().x, 1520);  // back in the corner
  EXPECT_EQ(mini_events(), (std::vector<json>{json(true), json(true)}));
}

TEST_F(Tray, MiniIgnoresAFailingSwitch) {
  // With the size step failing, the window must stay hidden and no mini event may go out.
  app_->log().fail_call("main.set_size", "no");
  app_->click_menu_item("main", "mini");
  EXPECT_FALSE(window_->is_visible());
  EXPECT_TRUE(mini_events().empty());
}

TEST_F(Tray, ClosingTheCompactWindowAndOpeningItKeepsTheForm) {
  app_->click_menu_item("main", "mini");
  EXPECT_TRUE(app_->request_close("main"));
  EXPECT_FALSE(window_->is_visible());
  // Drops the calls made by the switch and the close, so the comparison below proves that opening
  // adds no resize.
  app_->log().clear();
  app_->click_menu_item("main", "open");
  EXPECT_EQ(calls(), kShown);
  EXPECT_EQ(window_->size().width, 380);
  EXPECT_TRUE(window_->always_on_top());
}

TEST_F(Tray, StopAndUnknownIdsTouchNeitherWindowNorProgram) {
  // stop starts the tray's turn-off task, which does nothing while no tunnel
  // is known and game DNS mode is off; it never touches the window.
  for (const char* id : {"stop", "", "OPEN", "Mini", "separator", "main", "Quit"}) {
    // Ids are compared exactly, so OPEN, Mini and Quit match no branch of the handler.
    app_->click_menu_item("main", id);
  }
  // The condition is false throughout, so this waits out the 100 ms and gives the task started by
  // stop time to leave a trace before the checks.
  app_->wait_for([] { return false; }, std::chrono::milliseconds(100));
  EXPECT_TRUE(calls().empty());
  EXPECT_TRUE(app_->events().empty());
  EXPECT_FALSE(app_->exit_code().has_value());
  EXPECT_FALSE(window_->is_visible());
}

TEST_F(Tray, QuitEndsTheProgramWithExitCodeZeroLeavingTheWindowAlone) {
  // With no tunnel known there is nothing to stop first.
  app_->click_menu_item("main", "quit");
  // Quit runs as a spawned task, so the exit code need not be set when the click returns. The
  // assertion also guards the dereference below.
  ASSERT_TRUE(app_->wait_for([&] { return app_->exit_code().has_value(); }));
  EXPECT_EQ(*app_->exit_code(), 0);
  EXPECT_TRUE(calls().empty());
  EXPECT_TRUE(app_->events().empty());
}

TEST_F(Tray, OnlyTheLeftButtonsReleaseOnTheIconShowsTheWindow) {
  using Kind = TrayIconEvent::Kind;
  // Five kinds, three buttons and two states make 30 combinations, of which one, the release of a
  // left click, may show the window.
  for (auto kind : {Kind::Click, Kind::DoubleClick, Kind::Enter, Kind::Move, Kind::Leave}) {
    for (auto button : {MouseButton::Left, MouseButton::Right, MouseButton::Middle}) {
      for (auto state : {ButtonState::Up, ButtonState::Down}) {
        app_->log().clear();
        ASSERT_TRUE(window_->hide().ok());
        // The hide above is logged too and would otherwise stand in front of the expected calls.
        app_->log().clear();
        app_->tray_event("main", TrayIconEvent{kind, button, state});
        bool shows = kind == Kind::Click && button == MouseButton::Left && state == ButtonState::Up;
        EXPECT_EQ(calls(), shows ? kShown : Calls{})
            << static_cast<int>(kind) << " " << static_cast<int>(button) << " "
            << static_cast<int>(state);
        EXPECT_EQ(window_->is_visible(), shows);
      }
    }
  }
  EXPECT_TRUE(mini_events().empty());
}

}  // namespace
}  // namespace talvo::app
