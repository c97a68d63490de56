#include "platform/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace talvo::platform {

namespace {

int fail(const std::filesystem::path& file, int err, std::string& error) {
  error = file.string() + ": " + std::strerror(err);
  return err;
}

}  // namespace

int write_file_atomically(const std::filesystem::path& target, std::string_view content,
                          mode_t mode, std::string& error) {
  const std::filesystem::path temp = std::filesystem::path(target).concat(".tmp");
  // A leftover of an earlier crash is overwritten; a link there is refused.
  int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) return fail(temp, errno, error);
  // The umask, or the leftover, may have other permissions; the file gets
  // exactly `mode`.
  bool good = fchmod(fd, mode) == 0;
  const char* p = content.data();
  std::size_t left = content.size();
  while (good && left > 0) {
    const ssize_t n = write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    good = n > 0;
    if (good) {
      p += n;
      left -= static_cast<std::size_t>(n);
    }
  }
  good = good && fsync(fd) == 0;
  int err = good ? 0 : errno;
  if (close(fd) != 0 && good) {
    good = false;
    err = errno;
  }
  if (good && rename(temp.c_str(), target.c_str()) != 0) {
    const int rename_err = errno;
    unlink(temp.c_str());
    return fail(target, rename_err, error);
  }
  if (!good) {
    unlink(temp.c_str());
    return fail(temp, err != 0 ? err : EIO, error);
  }
  // The rename itself reaches the disk with the folder.
  const std::filesystem::path folder = target.has_parent_path() ? target.parent_path() : ".";
  const int dfd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    fsync(dfd);
    close(dfd);
  }
  return 0;
}

}  // namespace talvo::platform
