#include "platform/logfile.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace talvo::platform {

namespace {

Error foreignFolder(const std::string& folder) {
  return Error::make(Errc::Untrusted, "log folder " + folder + " belongs to another user");
}

// The primary group of a user, as a file the user made would have it; none
// when the user database does not know the uid.
gid_t primaryGroup(uid_t user) {
  struct passwd entry {};
  struct passwd* found = nullptr;
  std::vector<char> buffer(16384);
  if (getpwuid_r(user, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr)
    return static_cast<gid_t>(-1);
  return entry.pw_gid;
}

}  // namespace

Result<std::unique_ptr<LogFile>> LogFile::create(const std::string& path, uid_t owner) {
  if (path.empty() || path[0] != '/')
    return Error::make(Errc::Invalid, "log file " + path + ": not an absolute path");
  std::vector<std::string> parts;
  for (size_t start = 1; start <= path.size();) {
    size_t slash = path.find('/', start);
    if (slash == std::string::npos) slash = path.size();
    if (slash > start) parts.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  if (parts.empty() || path.back() == '/' || parts.back() == "." || parts.back() == "..")
    return Error::make(Errc::Invalid, "log file " + path + ": not a file name");
  const std::string name = parts.back();
  parts.pop_back();
  // Every folder on the way is opened as itself, relative to the one before
  // it, and none may be a link: a link anywhere could lead this elevated
  // process into somebody else's folder, and a folder swapped for a link
  // after this point is not followed either. ".." is refused as well, so
  // that the path means what it says.
  UniqueFd dir(open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return Error::fromErrno(errno, "log folder /");
  // The owners are read from the folders as opened, so a folder renamed or
  // replaced after its check is not the one written into.
  struct stat folder {};
  if (fstat(dir.get(), &folder) != 0) return Error::fromErrno(errno, "log folder /");
  std::string walked, above = "/";
  for (const std::string& part : parts) {
    if (part == "..")
      return Error::make(Errc::Invalid, "log file " + path + ": \"..\" in the path");
    if (part == ".") continue;
    walked += "/" + part;
    UniqueFd next(openat(dir.get(), part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next) {
      // O_PATH with O_NOFOLLOW opens a link itself, which O_DIRECTORY then
      // refuses with ENOTDIR.
      struct stat st {};
      if (fstatat(dir.get(), part.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
        return Error::make(Errc::Invalid, "log folder " + walked + " is a symbolic link");
      return Error::fromErrno(errno, "log folder " + walked);
    }
    // Above the log's folder, only root's and the user's own: a third user
    // who owns a folder on the way can rename what lies below it and put
    // something else of theirs in its place.
    if (folder.st_uid != 0 && folder.st_uid != owner) return foreignFolder(above);
    if (fstat(next.get(), &folder) != 0) return Error::fromErrno(errno, "log folder " + walked);
    above = walked;
    dir = std::move(next);
  }
  // The service deletes and creates a file here as root: only in a folder
  // of the user it serves, where that user could have done the same.
  if (folder.st_uid != owner) return foreignFolder(above);
  struct stat st {};
  if (fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    // Only an old log, a regular file, is ours to delete: never a link, a
    // FIFO or a device node.
    if (S_ISLNK(st.st_mode))
      return Error::make(Errc::Invalid, "log file " + path + " is a symbolic link");
    if (!S_ISREG(st.st_mode))
      return Error::make(Errc::Invalid, "log file " + path + " is not a regular file");
    unlinkat(dir.get(), name.c_str(), 0);
  }
  UniqueFd fd(openat(dir.get(), name.c_str(),
                     O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644));
  if (!fd) return Error::fromErrno(errno, "log file " + path);
  // The file is the user's, as if they had made it in their folder: theirs
  // to read, move or delete, and counted against their own quota. The
  // process's umask must not narrow the mode.
  if (fchown(fd.get(), owner, primaryGroup(owner)) != 0 && geteuid() == 0) {
    const int e = errno;
    unlinkat(dir.get(), name.c_str(), 0);
    return Error::fromErrno(e, "log file " + path);
  }
  fchmod(fd.get(), 0644);
  return std::unique_ptr<LogFile>(new LogFile(std::move(fd)));
}

size_t LogFile::write(std::string_view data) {
  ssize_t n = ::write(fd_.get(), data.data(), data.size());
  return n > 0 ? static_cast<size_t>(n) : 0;
}

}  // namespace talvo::platform
