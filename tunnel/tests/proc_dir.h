#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "test_dir.h"

namespace tunnel::testing {

// One process in a folder laid out as /proc, for the process list's reader:
// its stat and command line, its environment when one is given, and the
// link to its image when it has one.
inline void addProc(const TempDir& root, int pid, const std::string& stat,
                    const std::string& cmdline, const std::string& exe,
                    const std::optional<std::string>& environ = std::nullopt) {
  std::string d = root / std::to_string(pid);
  std::filesystem::create_directory(d);
  writeAll(d + "/stat", stat);
  writeAll(d + "/cmdline", cmdline);
  if (environ) writeAll(d + "/environ", *environ);
  if (!exe.empty()) std::filesystem::create_symlink(exe, d + "/exe");
}

}  // namespace tunnel::testing
