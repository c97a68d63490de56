#include "platform/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/unique_fd.h"

namespace talvo::platform {

Error writeFileAtomically(const std::filesystem::path& target, std::string_view content,
                          mode_t mode) {
  const std::filesystem::path temp = std::filesystem::path(target).concat(".tmp");
  // A leftover of an earlier crash is overwritten; a link there is refused.
  UniqueFd fd(open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode));
  if (!fd) return Error::fromErrno(errno, temp.string());
  // The umask, or the leftover, may have other permissions; the file gets
  // exactly `mode`.
  bool good = fchmod(fd.get(), mode) == 0;
  const char* p = content.data();
  std::size_t left = content.size();
  while (good && left > 0) {
    const ssize_t n = write(fd.get(), p, left);
    if (n < 0 && errno == EINTR) continue;
    good = n > 0;
    if (good) {
      p += n;
      left -= static_cast<std::size_t>(n);
    }
  }
  good = good && fsync(fd.get()) == 0;
  int err = good ? 0 : errno;
  if (fd.close() != 0 && good) {
    good = false;
    err = errno;
  }
  if (good && rename(temp.c_str(), target.c_str()) != 0) {
    const int renameErr = errno;
    unlink(temp.c_str());
    return Error::fromErrno(renameErr, target.string());
  }
  if (!good) {
    unlink(temp.c_str());
    return Error::fromErrno(err != 0 ? err : EIO, temp.string());
  }
  // The rename itself reaches the disk with the folder.
  const std::filesystem::path folder = target.has_parent_path() ? target.parent_path() : ".";
  if (UniqueFd dir(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); dir) fsync(dir.get());
  return {};
}

}  // namespace talvo::platform
