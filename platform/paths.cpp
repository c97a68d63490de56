#include "platform/paths.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace talvo::platform {

namespace {

PathResult home_dir() {
  if (const char* home = std::getenv("HOME"); home && home[0] == '/') return {home, {}};
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd pw{};
  passwd* found = nullptr;
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir &&
      found->pw_dir[0] == '/') {
    return {found->pw_dir, {}};
  }
  return {{}, "the user's home folder cannot be determined"};
}

PathResult xdg_dir(const char* var, const char* fallback) {
  if (const char* v = std::getenv(var); v && v[0] == '/') return {v, {}};
  auto home = home_dir();
  if (!home.ok()) return home;
  return {home.path / fallback, {}};
}

}  // namespace

PathResult user_data_dir() { return xdg_dir("XDG_DATA_HOME", ".local/share"); }

PathResult user_config_dir() { return xdg_dir("XDG_CONFIG_HOME", ".config"); }

PathResult user_runtime_dir(const std::string& app_id) {
  if (const char* v = std::getenv("XDG_RUNTIME_DIR"); v && v[0] == '/') return {v, {}};
  std::filesystem::path dir = "/tmp/" + app_id + "-" + std::to_string(getuid());
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return {{}, "cannot create " + dir.string() + ": " + std::strerror(errno)};
  }
  struct stat st {};
  if (lstat(dir.c_str(), &st) != 0) {
    return {{}, "cannot inspect " + dir.string() + ": " + std::strerror(errno)};
  }
  if (!S_ISDIR(st.st_mode) || st.st_uid != getuid() || (st.st_mode & 0077) != 0) {
    return {{}, dir.string() + " is not a private folder of this user"};
  }
  return {dir, {}};
}

PathResult executable_path() {
  std::error_code ec;
  auto p = std::filesystem::canonical("/proc/self/exe", ec);
  if (ec) return {{}, "the program's path cannot be determined: " + ec.message()};
  return {p, {}};
}

}  // namespace talvo::platform
