#pragma once

// Folders of the desktop program on Linux: the per-user data folder (the
// local application data folder of the Windows design), the user's
// configuration folder, the runtime folder and the running program's path.

#include <filesystem>
#include <string>

#include "platform/error.h"

namespace talvo::platform {

// $XDG_DATA_HOME when it is an absolute path, else $HOME/.local/share (the
// home folder from the passwd entry when HOME is unset).
Result<std::filesystem::path> userDataDir();
// $XDG_CONFIG_HOME when absolute, else $HOME/.config.
Result<std::filesystem::path> userConfigDir();
// The user's private runtime folder: $XDG_RUNTIME_DIR when absolute, else
// /tmp/<appId>-<uid>, created with mode 0700 and checked to be ours.
Result<std::filesystem::path> userRuntimeDir(const std::string& appId);
// Creates `dir` with mode 0700 (whatever the umask), and any missing parent
// with the default mode. A folder that is there already is left as it is.
Error makePrivateDir(const std::filesystem::path& dir);
// The running program: the resolved /proc/self/exe.
Result<std::filesystem::path> executablePath();

// The file name of the tunnel service program beside the desktop program.
inline constexpr const char* kTunnelServiceName = "talvo-tunnel";

}  // namespace talvo::platform
