/*
 * Implements the file facility on Linux system calls, turning a failed call into an Error that
 * names the path. A read checks the file's kind both before and after opening it. For a crash-safe
 * write the caller runs the steps in order: createTemp, then write, sync and close on the file it
 * returns, then rename or link, then syncFolder. No step starts the next, and the file system
 * object keeps no state between calls.
 */
#include "platform/file_system.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "platform/unique_fd.h"

namespace talvo::platform {
namespace {

// A FIFO, socket or device matches no branch and keeps the default kind, Other. Link can come only
// from lstat, since stat and fstat report on the file behind a link.
FileInfo infoOf(const struct stat& st) {
  FileInfo info;
  if (S_ISREG(st.st_mode)) {
    info.kind = FileInfo::Kind::Regular;
  } else if (S_ISDIR(st.st_mode)) {
    info.kind = FileInfo::Kind::Folder;
  } else if (S_ISLNK(st.st_mode)) {
    info.kind = FileInfo::Kind::Link;
  }
  info.owner = st.st_uid;
  // Drops the file type and keeps the permissions with the set-uid, set-gid and sticky bits:
  // 0100644 becomes 0644.
  info.mode = st.st_mode & 07777;
  info.size = static_cast<std::size_t>(st.st_size);
  return info;
}

Error notRegular(const std::filesystem::path& path) {
  return Error::make(Errc::Invalid, path.string() + " is not a regular file");
}

// A link where none may be: Invalid, with the errno the system gives for it.
Error isLink(const std::filesystem::path& path) {
  return Error{Errc::Invalid, ELOOP, path.string() + " is a symbolic link"};
}

class LinuxWritableFile final : public WritableFile {
 public:
  LinuxWritableFile(UniqueFd fd, std::filesystem::path path)
      : fd_(std::move(fd)), path_(std::move(path)) {}

  Error write(std::string_view data) override {
    // The system may take only part of the data, so each round drops what was taken and offers the
    // rest. Empty data succeeds without a system call.
    while (!data.empty()) {
      const ssize_t n = ::write(fd_.get(), data.data(), data.size());
      if (n < 0 && errno == EINTR) continue;
      // A return of 0 sets no errno, so EIO stands in for it; going round again instead could loop
      // forever.
      if (n <= 0) return Error::fromErrno(n < 0 ? errno : EIO, "write " + path_.string());
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
  }
  Error sync() override {
    if (fsync(fd_.get()) != 0) return Error::fromErrno(errno, "flush " + path_.string());
    return {};
  }
  Error close() override {
    // Ownership is given up before closing, so the destructor cannot close the same number again
    // after another thread has reused it. EINTR is not retried for the same reason: Linux has
    // freed the descriptor by then.
    if (::close(fd_.release()) != 0) return Error::fromErrno(errno, "close " + path_.string());
    return {};
  }

 private:
  UniqueFd fd_;
  std::filesystem::path path_;
};

class LinuxFileLock final : public FileLock {
 public:
  explicit LinuxFileLock(UniqueFd fd) : fd_(std::move(fd)) {}

 private:
  UniqueFd fd_;  // closing it lets the lock go
};

class LinuxFileSystem final : public FileSystem {
 public:
  Result<FileData> read(const std::filesystem::path& path, const ReadLimits& limits) override {
    // Looked at before opening, so that a device node is never opened (some
    // act on open); checked again on the descriptor for a swap in between.
    struct stat st {};
    const int looked = limits.noFollow ? lstat(path.c_str(), &st) : ::stat(path.c_str(), &st);
    if (looked != 0) return Error::fromErrno(errno, "open " + path.string());
    if (S_ISLNK(st.st_mode)) return isLink(path);
    if (!S_ISREG(st.st_mode)) return notRegular(path);
    // Should a FIFO take the file's place after the first look, O_NONBLOCK lets open return
    // instead of waiting for a writer. O_NOCTTY keeps a terminal from becoming the controlling
    // one.
    int flags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    if (limits.noFollow) flags |= O_NOFOLLOW;
    UniqueFd fd(open(path.c_str(), flags));
    if (!fd) {
      if (errno == ELOOP) return isLink(path);
      return Error::fromErrno(errno, "open " + path.string());
    }
    if (fstat(fd.get(), &st) != 0) return Error::fromErrno(errno, "stat " + path.string());
    if (!S_ISREG(st.st_mode)) return notRegular(path);
    const auto tooLarge = [&] {
      return Error::make(Errc::TooLarge, path.string() + " is larger than " +
                                             std::to_string(limits.maxBytes) + " bytes");
    };
    // Spares reading a file already known to be too large. The test in the loop is still needed
    // for a file that grows, or one that reports size 0 yet has content, as many under /proc do.
    if (static_cast<std::size_t>(st.st_size) > limits.maxBytes) return tooLarge();
    FileData data;
    data.info = infoOf(st);
    // The size may change while we read: read up to one byte past the cap.
    std::vector<char> buf(64 * 1024);
    while (true) {
      const ssize_t n = ::read(fd.get(), buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Error::fromErrno(errno, "read " + path.string());
      if (n == 0) break;
      data.bytes.append(buf.data(), static_cast<std::size_t>(n));
      // A file of exactly maxBytes passes. One round can add up to 64 KiB before this test, so the
      // content held stays within maxBytes plus one buffer.
      if (data.bytes.size() > limits.maxBytes) return tooLarge();
    }
    data.info.size = data.bytes.size();
    return data;
  }

  Result<FileInfo> stat(const std::filesystem::path& path) override {
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) return Error::fromErrno(errno, "stat " + path.string());
    return infoOf(st);
  }

  Result<TempFile> createTemp(const std::filesystem::path& target, mode_t mode) override {
    // mkostemp replaces the X's in this string, so name then holds the real path. Lying beside the
    // target keeps both in one folder, as a rename cannot cross file systems.
    std::string name = target.string() + ".tmp-XXXXXX";
    // mkostemp creates the name exclusively: whatever lies there already
    // (a leftover, a FIFO, a link) is never opened.
    UniqueFd fd(mkostemp(name.data(), O_CLOEXEC));
    if (!fd) return Error::fromErrno(errno, "create " + target.string() + ".tmp");
    // The umask may have narrowed the mode; the file gets exactly `mode`.
    if (fchmod(fd.get(), mode) != 0) {
      // Saved first because unlink may overwrite errno.
      const int err = errno;
      unlink(name.c_str());
      return Error::fromErrno(err, "create " + name);
    }
    TempFile t;
    // From here the caller owns the file's removal too: closing or destroying the WritableFile
    // leaves the name in place.
    t.path = name;
    t.file = std::make_unique<LinuxWritableFile>(std::move(fd), t.path);
    return t;
  }

  Error rename(const std::filesystem::path& from, const std::filesystem::path& to) override {
    if (::rename(from.c_str(), to.c_str()) != 0) {
      return Error::fromErrno(errno, "rename " + from.string() + " to " + to.string());
    }
    return {};
  }

  Error link(const std::filesystem::path& from, const std::filesystem::path& to) override {
    if (::link(from.c_str(), to.c_str()) != 0) {
      return Error::fromErrno(errno, "link " + from.string() + " to " + to.string());
    }
    return {};
  }

  Error remove(const std::filesystem::path& path) override {
    if (unlink(path.c_str()) != 0) return Error::fromErrno(errno, "remove " + path.string());
    return {};
  }

  Error syncFolder(const std::filesystem::path& folder) override {
    UniqueFd fd(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) return Error::fromErrno(errno, "open " + folder.string());
    if (fsync(fd.get()) != 0) return Error::fromErrno(errno, "flush " + folder.string());
    return {};
  }

  Error makeFolders(const std::filesystem::path& folder, mode_t mode) override {
    if (folder.empty()) return {};
    struct stat st {};
    if (::stat(folder.c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) return {};
      return Error::fromErrno(ENOTDIR, "create folder " + folder.string());
    }
    // Only a missing name leads on to creation; a refused lookup, for example, is returned as it
    // is.
    if (errno != ENOENT) return Error::fromErrno(errno, "create folder " + folder.string());
    const std::filesystem::path parent = folder.parent_path();
    if (!parent.empty() && parent != folder) {
      // Parents come first: for /a/b/c where only /a exists, the calls climb to /a, which returns
      // at once, then /a/b is made, then /a/b/c.
      if (Error e = makeFolders(parent, mode)) return e;
    }
    // EEXIST is let through because another process may have made the folder since the lookup
    // above.
    if (mkdir(folder.c_str(), mode) != 0 && errno != EEXIST) {
      return Error::fromErrno(errno, "create folder " + folder.string());
    }
    return {};
  }

  Result<std::unique_ptr<FileLock>> lock(const std::filesystem::path& path) override {
    UniqueFd fd(open(path.c_str(),
                     O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600));
    if (!fd) {
      if (errno == ELOOP) return notRegular(path);
      return Error::fromErrno(errno, "open " + path.string());
    }
    struct stat st {};
    if (fstat(fd.get(), &st) != 0) return Error::fromErrno(errno, "stat " + path.string());
    if (!S_ISREG(st.st_mode)) return notRegular(path);
    // Waits for the holder, and a signal only restarts the wait. The lock belongs to this opening
    // of the file, so a second lock() on the same path waits even within one process; a thread
    // that already holds it would wait for itself.
    while (flock(fd.get(), LOCK_EX) != 0) {
      if (errno != EINTR) return Error::fromErrno(errno, "lock " + path.string());
    }
    return std::unique_ptr<FileLock>(std::make_unique<LinuxFileLock>(std::move(fd)));
  }
};

}  // namespace

FileSystem& systemFileSystem() {
  static LinuxFileSystem fs;
  return fs;
}

Result<std::string> readFile(const std::filesystem::path& path, const ReadLimits& limits) {
  auto data = systemFileSystem().read(path, limits);
  if (!data) return data.error();
  return std::move(data->bytes);
}

}  // namespace talvo::platform
