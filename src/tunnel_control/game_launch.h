#pragma once

// Starting a game: through a launcher link that detection found (handed to
// the system's URL handler) or by its executable, in its own folder. The
// game is never waited for; its process is reaped when it ends.

#include <optional>
#include <string>

#include "src/tunnel_control/one_shot.h"

namespace talvo::tunnel_control {

// "steam://rungameid/" and 1 to 12 ASCII digits, nothing else.
bool is_steam_link(const std::string& url);
// "com.epicgames.launcher://apps/" and 0 to 399 of A-Z a-z 0-9 . _ - % ? & =.
bool is_epic_link(const std::string& url);

// None on success, else "bad_url" or "launch_failed".
std::optional<std::string> game_launch_blocking(const std::optional<std::string>& url,
                                                const std::optional<std::string>& exe,
                                                const ControlPlatform& platform);

}  // namespace talvo::tunnel_control
