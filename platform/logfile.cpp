#include "platform/logfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace talvo::platform {

Result<std::unique_ptr<LogFile>> LogFile::create(const std::string& path) {
  if (path.empty() || path[0] != '/')
    return Error::make(Errc::Invalid, "log file " + path + ": not an absolute path");
  auto slash = path.rfind('/');
  std::string folder = slash == 0 ? "/" : path.substr(0, slash);
  std::string name = path.substr(slash + 1);
  if (name.empty() || name == "." || name == "..")
    return Error::make(Errc::Invalid, "log file " + path + ": not a file name");
  // Opened as itself, so that a folder swapped for a link after this point
  // is not followed either.
  UniqueFd dir(open(folder.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir) return Error::fromErrno(errno, "log folder " + folder);
  struct stat st {};
  if (fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISLNK(st.st_mode))
      return Error::make(Errc::Invalid, "log file " + path + " is a symbolic link");
    // Only an old log is replaced: a root service that deleted whatever
    // its caller named would take a device node (/dev/null), a socket or a
    // folder's entry away from the machine.
    if (!S_ISREG(st.st_mode))
      return Error::make(Errc::Invalid, "log file " + path + " is not a regular file");
  }
  unlinkat(dir.get(), name.c_str(), 0);
  UniqueFd fd(
      openat(dir.get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!fd) return Error::fromErrno(errno, "log file " + path);
  // The process's umask must not narrow the mode.
  fchmod(fd.get(), 0644);
  return std::unique_ptr<LogFile>(new LogFile(std::move(fd)));
}

size_t LogFile::write(std::string_view data) {
  ssize_t n = ::write(fd_.get(), data.data(), data.size());
  return n > 0 ? static_cast<size_t>(n) : 0;
}

}  // namespace talvo::platform
