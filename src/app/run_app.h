#pragma once

#include "src/http/client.h"

namespace talvo::app {

// The process entry after the platform's start-up: registers the plugins and
// hooks, builds the configuration on a thread with an 8 MiB stack, builds the
// application and runs its event loop. Never returns: the process ends with
// the exit code given to App::exit (0 from the tray's quit), 0 for a second
// start, or 101 after a start-up failure.
[[noreturn]] void run_app(int argc, char** argv);
// The same with the API client's settings for setup; only the test variant
// of the program passes anything but the defaults.
[[noreturn]] void run_app(int argc, char** argv, http::Client::Settings http_settings);

}  // namespace talvo::app
