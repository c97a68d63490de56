#pragma once

#include <vector>

#include "src/core/command.h"
#include "src/tunnel_control/one_shot.h"

namespace talvo::tunnel_control {

// The commands of the one-shot service runs and of game launch:
// tunnel_key, tunnel_forget_key, games_detect, other_vpns, game_launch.
std::vector<core::CommandSpec> one_shot_commands();

// What those commands start children with: a ControlPlatform in the app's
// managed state (a test's), else the system's.
ControlPlatform control_platform(framework::App& app);

}  // namespace talvo::tunnel_control
