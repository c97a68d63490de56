#include "src/app/window_tray.h"

namespace talvo::app {

framework::Status build_tray(framework::App&) { return {}; }

void show_main_window(framework::App& app) {
  auto window = app.window("main");
  if (!window) return;
  (void)window->show();
  (void)window->unminimize();
  (void)window->focus();
}

void on_second_instance(framework::App& app, std::vector<std::string>, std::string) {
  show_main_window(app);
}

void on_main_window_event(framework::Window&, framework::WindowEvent&) {}

}  // namespace talvo::app
