#pragma once

#include <nlohmann/json.hpp>
#include <vector>

#include "src/core/app_state.h"
#include "src/core/command.h"
#include "src/framework/services.h"
#include "src/http/api.h"

namespace talvo::http {

// The commands that reach the service's API: api_request, api_upload and
// pick_image.
std::vector<core::CommandSpec> api_commands();

// An API call's view of the program's state. The base address is the
// compiled-in one unless the client was built for a test server.
ApiContext api_context(core::AppState& state);

// The receipt dialog: title and the one image filter.
framework::FileDialogOptions receipt_dialog_options();

// The blocking job of pick_image: the chosen path as text, or null when
// nothing (or no plain path) was chosen or the dialog failed.
nlohmann::json pick_image_blocking(framework::Dialogs& dialogs);

}  // namespace talvo::http
