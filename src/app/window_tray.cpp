/*
 * Finds the main window by its label and shows or hides it for the tray, a second start and a
 * close request.
 */
#include "src/app/window_tray.h"

namespace talvo::app {

std::shared_ptr<framework::Window> main_webview_window(framework::App& app) {
  return app.window("main");
}

void show_main_window(framework::App& app) {
  framework::assert_main_thread(app, "show_main_window");
  auto window = main_webview_window(app);
  if (!window) return;
  (void)window->show();
  (void)window->unminimize();
  (void)window->focus();
}

void on_second_instance(framework::App& app, std::vector<std::string>, std::string) {
  show_main_window(app);
}

void on_main_window_event(framework::Window& window, framework::WindowEvent& event) {
  if (event.kind() != framework::WindowEvent::Kind::CloseRequested) return;
  // Refused before hiding, so the close stays refused even when hide fails.
  event.prevent_close();
  (void)window.hide();
}

}  // namespace talvo::app
