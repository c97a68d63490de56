#pragma once

// Folders of the desktop program on Linux: the per-user data folder (the
// local application data folder of the Windows design), the user's
// configuration folder, the runtime folder and the running program's path.

#include <filesystem>
#include <string>

namespace talvo::platform {

struct PathResult {
  std::filesystem::path path;
  std::string error;  // empty on success
  bool ok() const { return error.empty(); }
};

// $XDG_DATA_HOME when it is an absolute path, else $HOME/.local/share (the
// home folder from the passwd entry when HOME is unset).
PathResult user_data_dir();
// $XDG_CONFIG_HOME when absolute, else $HOME/.config.
PathResult user_config_dir();
// The user's private runtime folder: $XDG_RUNTIME_DIR when absolute, else
// /tmp/<app_id>-<uid>, created with mode 0700 and checked to be ours.
PathResult user_runtime_dir(const std::string& app_id);
// The running program: the resolved /proc/self/exe.
PathResult executable_path();

// The file name of the tunnel service program beside the desktop program.
inline constexpr const char* kTunnelServiceName = "talvo-tunnel";

}  // namespace talvo::platform
