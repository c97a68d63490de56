#pragma once

#include <string>

#include "src/framework/app.h"
#include "src/http/client.h"

namespace talvo::app {

// The setup hook: runs once on the main thread when the loop is ready and the
// main window exists (hidden). Builds AppState and the tray, then shows the
// main window unless an argument is exactly "--minimized".
framework::Status setup_app(framework::App& app);
// The same with the API client's settings given; the test variant of the
// program passes its loopback service here, the program itself the defaults.
framework::Status setup_app_with_http(framework::App& app,
                                      const http::Client::Settings& http_settings);

// The application as the program registers it: the plugins in their order
// (single instance, native dialogs, external opener, start at log-on) and
// the setup, window-event and invoke hooks, setup with the API client's
// settings given.
framework::AppBuilder app_builder(http::Client::Settings http_settings = {});

// Writes the message to standard error and ends the process with exit code
// 101, running nothing further.
[[noreturn]] void unrecoverable(const std::string& message);

}  // namespace talvo::app
