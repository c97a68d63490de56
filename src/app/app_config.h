#pragma once

#include <memory>

#include "src/framework/config.h"

namespace talvo::app {

// The compiled-in configuration: the application record, the main window's
// record, the page's content security policy, its permissions and the page
// assets embedded at build time.
framework::AppConfig build_app_config();

// The page's own policy, before the framework adds the script hashes.
std::string page_csp();

// The page assets as embedded by the build (generated source).
std::vector<framework::Asset> embedded_assets();

}  // namespace talvo::app
