/*
 * Works out the user's folders and the program's own path. Environment variables come first and
 * count only when absolute; the data and configuration folders then fall back to the home folder,
 * the runtime folder to one under /tmp. Only the runtime fallback and makePrivateDir create
 * anything.
 */
#include "platform/paths.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

namespace talvo::platform {

namespace {

Result<std::filesystem::path> homeDir() {
  if (const char* home = std::getenv("HOME"); home && home[0] == '/')
    return std::filesystem::path(home);
  // sysconf gives -1 when there is no fixed limit, hence the fallback size.
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd pw{};
  passwd* found = nullptr;
  // A user without an entry yields 0 with a null `found`, so both are tested. pw_dir points into
  // buf and must be copied before this returns.
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir &&
      found->pw_dir[0] == '/') {
    return std::filesystem::path(found->pw_dir);
  }
  return Error::make(Errc::NotFound, "the user's home folder cannot be determined");
}

Result<std::filesystem::path> xdgDir(const char* var, const char* fallback) {
  if (const char* v = std::getenv(var); v && v[0] == '/') return std::filesystem::path(v);
  auto home = homeDir();
  if (!home) return home;
  return *home / fallback;
}

}  // namespace

Result<std::filesystem::path> userDataDir() { return xdgDir("XDG_DATA_HOME", ".local/share"); }

Result<std::filesystem::path> userConfigDir() { return xdgDir("XDG_CONFIG_HOME", ".config"); }

Result<std::filesystem::path> userRuntimeDir(const std::string& appId) {
  if (const char* v = std::getenv("XDG_RUNTIME_DIR"); v && v[0] == '/')
    return std::filesystem::path(v);
  std::filesystem::path dir = "/tmp/" + appId + "-" + std::to_string(getuid());
  // EEXIST is no failure here: the checks below decide whether the existing folder may be used.
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return Error::fromErrno(errno, "cannot create " + dir.string());
  }
  struct stat st {};
  // lstat does not follow links, so a link planted in /tmp fails the S_ISDIR test even if it leads
  // to a proper folder.
  if (lstat(dir.c_str(), &st) != 0) {
    return Error::fromErrno(errno, "cannot inspect " + dir.string());
  }
  // Any group or other bit refuses the folder: 0700 passes, while 0750 leaves 0050 after the mask.
  if (!S_ISDIR(st.st_mode) || st.st_uid != getuid() || (st.st_mode & 0077) != 0) {
    return Error::make(Errc::Untrusted, dir.string() + " is not a private folder of this user");
  }
  return dir;
}

Error makePrivateDir(const std::filesystem::path& dir) {
  std::error_code ec;
  // A failure here is not reported by itself; the mkdir below then fails for want of the parent.
  if (dir.has_parent_path()) std::filesystem::create_directories(dir.parent_path(), ec);
  // mkdir applies the umask, which may only take bits away from 0700.
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    return Error::fromErrno(errno, "cannot create " + dir.string());
  return {};
}

Result<std::filesystem::path> executablePath() {
  std::error_code ec;
  auto p = std::filesystem::canonical("/proc/self/exe", ec);
  if (ec) {
    return Error{Errc::System, ec.value(),
                 "the program's path cannot be determined: " + ec.message()};
  }
  return p;
}

}  // namespace talvo::platform
