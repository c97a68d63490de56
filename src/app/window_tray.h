#pragma once

// The main window's behaviour and the tray, as the start-up code calls them.
//
// Hook points the window and tray code fills:
//  - build_tray: setup step 8 (the menu items and separator, the menu, the
//    `stop` item kept in managed state, the tray icon). Until then it builds
//    nothing and succeeds.
//  - show_main_window: shows the main window (step 10, second start).
//  - on_second_instance: the single-instance plugin's callback.
//  - on_main_window_event: the window-event hook.
// All run on the main thread.

#include <string>
#include <vector>

#include "src/framework/app.h"

namespace talvo::app {

framework::Status build_tray(framework::App& app);

void show_main_window(framework::App& app);

void on_second_instance(framework::App& app, std::vector<std::string> args, std::string cwd);

void on_main_window_event(framework::Window& window, framework::WindowEvent& event);

}  // namespace talvo::app
