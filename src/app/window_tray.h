#pragma once

// The main window's behaviour and the tray, as the start-up code calls them.
//
//  - build_tray: the tray menu and icon, built once by setup_app
//    (tray_menu.h has the menu's items and handlers);
//  - show_main_window: brings the main window forward (setup, second start,
//    the tray, a switch of form);
//  - on_second_instance: the single-instance plugin's callback;
//  - on_main_window_event: the window-event hook; closing only hides.
// All run on the main thread.

#include <memory>
#include <string>
#include <vector>

#include "src/framework/app.h"
#include "src/tunnel_control/tunnel_start.h"

namespace talvo::app {

// The tray's quit and turn-off tasks run with the tunnel settings given.
framework::Status build_tray(framework::App& app, const tunnel_control::TunnelSettings& tunnel);

// The web-view window labelled `main`, or none.
std::shared_ptr<framework::Window> main_webview_window(framework::App& app);

// Shows the main window, restores it from the minimized state and gives it
// the keyboard focus, in this order; a failing step does not stop the next.
// No main window: nothing.
void show_main_window(framework::App& app);

// A second start of the program: its arguments and working folder are not
// used; the running window comes forward.
void on_second_instance(framework::App& app, std::vector<std::string> args, std::string cwd);

// A close request is refused and the window hidden instead (a failure to
// hide is ignored), so the program lives on in the tray. Other events:
// nothing.
void on_main_window_event(framework::Window& window, framework::WindowEvent& event);

}  // namespace talvo::app
