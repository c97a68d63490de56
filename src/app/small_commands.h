#pragma once

#include <string>
#include <vector>

#include "src/core/command.h"

namespace talvo::app {

// site_url, app_version, device_name, get_autostart, set_autostart,
// open_external, tunnel_available: the now-commands of the host itself.
std::vector<core::CommandSpec> small_commands();

// The device name for the computer's name (nullptr: none): "Windows PC"
// when unset, empty or not valid UTF-8, else its first 40 Unicode scalar
// values.
std::string device_name_from(const char* value);

// open_external's answer: "bad_url" unless the text begins with exactly
// "https://" or "http://", else the opener's outcome for the unchanged text.
core::CommandResult open_external(framework::App& app, const std::string& url);

}  // namespace talvo::app
