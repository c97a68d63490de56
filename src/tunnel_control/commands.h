#pragma once

#include <vector>

#include "src/core/command.h"
#include "src/tunnel_control/one_shot.h"
#include "src/tunnel_control/tunnel_start.h"

namespace talvo::tunnel_control {

// The commands of the one-shot service runs and of game launch:
// tunnel_key, tunnel_forget_key, games_detect, other_vpns, game_launch.
// They start their children with the settings' ControlPlatform.
std::vector<core::CommandSpec> one_shot_commands(const TunnelSettings& settings);

}  // namespace talvo::tunnel_control
