#include "platform/logfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace talvo::platform {

std::unique_ptr<LogFile> LogFile::create(const std::string& path) {
  if (path.empty() || path[0] != '/') return nullptr;
  auto slash = path.rfind('/');
  std::string folder = slash == 0 ? "/" : path.substr(0, slash);
  std::string name = path.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") return nullptr;
  // Opened as itself, so that a folder swapped for a link after this point
  // is not followed either.
  int dir = open(folder.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir < 0) return nullptr;
  struct stat st {};
  if (fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
    close(dir);
    return nullptr;
  }
  unlinkat(dir, name.c_str(), 0);
  int fd = openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  close(dir);
  if (fd < 0) return nullptr;
  // The process's umask must not narrow the mode.
  fchmod(fd, 0644);
  return std::unique_ptr<LogFile>(new LogFile(fd));
}

LogFile::~LogFile() { close(fd_); }

size_t LogFile::write(std::string_view data) {
  ssize_t n = ::write(fd_, data.data(), data.size());
  return n > 0 ? static_cast<size_t>(n) : 0;
}

}  // namespace talvo::platform
