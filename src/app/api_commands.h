#pragma once

#include <vector>

#include "src/app/command.h"

namespace talvo::app {

// api_request, api_upload and pick_image: task commands over the service API
// client and the native file dialog. The client's calls block, so each runs
// as one job on the blocking pool.
std::vector<CommandSpec> api_commands();

}  // namespace talvo::app
