/*
 * Builds the tray and turns the user's choices into actions. build_tray creates the items, the
 * menu and the icon in that order, shares the status item through AppState, and installs the two
 * handlers. Showing the window and switching its form happen directly in the handler, while
 * turning off and quitting are spawned as tasks on the program's runtime, so the handler returns
 * without waiting for the tunnel.
 */
#include "src/app/tray_menu.h"

#include "src/app/mini_mode.h"
#include "src/app/window_tray.h"
#include "src/core/app_state.h"
#include "src/tunnel_control/tunnel_status.h"

namespace talvo::app {

namespace {

using framework::MenuItem;
using framework::MenuItemSpec;

}  // namespace

void on_tray_menu_event(framework::App& app, const std::string& item_id,
                        const tunnel_control::TunnelSettings& tunnel) {
  framework::assert_main_thread(app, "tray menu");
  if (item_id == "open") {
    show_main_window(app);
  } else if (item_id == "mini") {
    (void)apply_mini_mode(app, true);
  } else if (item_id == "stop") {
    app.runtime().spawn(tunnel_control::tray_turn_off(app, tunnel), "tray_turn_off");
  } else if (item_id == "quit") {
    // The task ends the program once a running tunnel has stopped.
    app.runtime().spawn(tunnel_control::tray_quit(app, tunnel), "tray_quit");
  }
}

void on_tray_icon_event(framework::App& app, const framework::TrayIconEvent& event) {
  framework::assert_main_thread(app, "tray icon");
  // A click arrives as a press and a release; acting on the release alone shows the window once
  // per click.
  if (event.kind == framework::TrayIconEvent::Kind::Click &&
      event.button == framework::MouseButton::Left && event.state == framework::ButtonState::Up) {
    show_main_window(app);
  }
}

framework::Status build_tray(framework::App& app, const tunnel_control::TunnelSettings& tunnel) {
  framework::assert_main_thread(app, "build_tray");
  const MenuItemSpec specs[] = {
      {"open", "باز کردن talvo", true, std::nullopt},
      {"stop", kStopIdleText, false, std::nullopt},
      {"mini", "حالت کوچک", true, std::nullopt},
      {"quit", "خروج", true, std::nullopt},
  };
  // Filled in the order of specs, so items[1] is stop and items[3] is quit. The menu and the
  // hand-over to AppState below rely on these positions; a reordering of specs must change them
  // too.
  std::shared_ptr<MenuItem> items[std::size(specs)];
  for (std::size_t i = 0; i < std::size(specs); ++i) {
    auto item = app.menu_item(specs[i]);
    // The first failure ends the build and becomes the caller's error, so no icon is made for an
    // incomplete menu.
    if (!item) return item.error();
    items[i] = std::move(item).value();
  }
  auto menu = app.menu({items[0], items[1], items[2], framework::MenuSeparator{}, items[3]});
  if (!menu) return menu.error();

  // Handed to AppState, where the tray status texts find it to retitle,
  // enable and disable it.
  if (auto state = app.state<core::AppState>()) state->tray_status_item.set(items[1]);

  framework::TrayIconSpec tray;
  tray.id = kTrayId;
  tray.tooltip = kTrayTooltip;
  tray.icon = app.default_window_icon();
  tray.menu = std::move(menu).value();
  tray.menu_on_left_click = false;
  // Captures the settings by value, because the handler outlives this call and the reference
  // parameter may not.
  tray.on_menu = [tunnel](framework::App& a, const std::string& item_id) {
    on_tray_menu_event(a, item_id, tunnel);
  };
  tray.on_icon = on_tray_icon_event;
  // A tray that reports no clicks: a middle click opens the window instead.
  tray.secondary_activate_item = "open";
  auto icon = app.tray_icon(std::move(tray));
  if (!icon) return icon.error();
  return {};
}

}  // namespace talvo::app
