#pragma once

// The GTK 3 + WebKitGTK 4.1 backend of the framework.
//
// Mapping (see docs/desktop-framework.md): a window is a GtkWindow holding a
// WebKitWebView; the page is served from memory through the `app:` URI
// scheme with the content security policy as a response header; page-to-host
// calls arrive through the script message handler `talvo` with a reply, and
// events go to the page through call_async_javascript_function with the
// payload as an argument. The tray is an AppIndicator.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "src/framework/app.h"

namespace talvo::framework::gtk {

struct BuildOutcome {
  std::unique_ptr<App> app;  // null when handed_over
  // The single-instance plugin gave this start's command line to the
  // running instance; the process should end with exit code 0.
  bool handed_over = false;
};

// Builds the application: the single-instance plugin first (before any
// window or display connection), then GTK and the other plugins. Fails with
// the reason when a plugin or GTK cannot start (no display, for instance).
Result<BuildOutcome> build(AppSpec spec, AppConfig config, int argc, char** argv);

// Runs the event loop on the calling (main) thread: when the loop is ready
// the configured windows are created (hidden unless their record says
// visible) and the setup hook runs once. A setup error is reported as
// "Failed to setup app: error encountered during setup hook: <error>" and
// ends the process with exit code 101. Returns the exit code given to
// App::exit.
int run(App& app);

}  // namespace talvo::framework::gtk
