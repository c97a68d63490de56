#pragma once

// Files, as a facility that tests can replace: what the key store and the
// files written crash-safely need (read, create a private temporary file,
// write, flush, rename, remove, lock). The Linux implementation refuses
// anything that is not a regular file where it reads or replaces one, and
// opens every file non-blocking, so that a FIFO or a device node planted
// under a name we use can neither hang us nor be replaced.

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace talvo::platform {

// Far above anything the programs store in a file of their own (a sealed key
// is 76 bytes, a configuration a few kilobytes), far below what would hurt.
inline constexpr std::size_t kMaxOwnFile = 1 << 20;

struct ReadLimits {
  std::size_t maxBytes = kMaxOwnFile;
  // A symbolic link as the last component is refused instead of followed.
  bool noFollow = false;
};

struct FileInfo {
  enum class Kind { Regular, Folder, Link, Other };
  Kind kind = Kind::Other;
  uid_t owner = 0;
  mode_t mode = 0;  // the permission bits
  std::size_t size = 0;
};

struct FileData {
  std::string bytes;
  FileInfo info;
};

// One file being written: a private temporary file made by createTemp.
class WritableFile {
 public:
  virtual ~WritableFile() = default;
  // Writes all of data.
  virtual Error write(std::string_view data) = 0;
  // Flushes what was written to the disk.
  virtual Error sync() = 0;
  // Closes it; a write error the system reports only now comes back here.
  virtual Error close() = 0;
};

// Held while it lives; the file that carries it stays behind (removing it
// would let two processes lock two different files of one name).
class FileLock {
 public:
  virtual ~FileLock() = default;
};

struct TempFile {
  std::filesystem::path path;
  std::unique_ptr<WritableFile> file;
};

class FileSystem {
 public:
  virtual ~FileSystem() = default;

  // The whole content of a regular file of at most limits.maxBytes. A
  // missing file is NotFound; a folder, FIFO, device, socket (or, with
  // noFollow, a link: then sys is ELOOP) is Invalid; a larger file is
  // TooLarge.
  virtual Result<FileData> read(const std::filesystem::path& path, const ReadLimits& limits) = 0;
  // What is at path, without following a link there; NotFound when nothing.
  virtual Result<FileInfo> stat(const std::filesystem::path& path) = 0;
  // A new file "<target>.tmp-XXXXXX" of its own (never one that was there
  // before), with exactly mode.
  virtual Result<TempFile> createTemp(const std::filesystem::path& target, mode_t mode) = 0;
  // Renames from over to, replacing what is at to.
  virtual Error rename(const std::filesystem::path& from, const std::filesystem::path& to) = 0;
  // Gives from a second name; Exists when to is there already.
  virtual Error link(const std::filesystem::path& from, const std::filesystem::path& to) = 0;
  // Removes a file (not a folder); NotFound when there is none.
  virtual Error remove(const std::filesystem::path& path) = 0;
  // Flushes a folder's entries (a rename or a new name in it) to the disk.
  virtual Error syncFolder(const std::filesystem::path& folder) = 0;
  // Creates the folder and its missing parents with mode; a folder that is
  // there is fine, anything else at a name on the way is an error.
  virtual Error makeFolders(const std::filesystem::path& folder, mode_t mode) = 0;
  // Takes the exclusive lock of the lock file at path (a regular file,
  // created with mode 0600 when missing), waiting for another holder.
  virtual Result<std::unique_ptr<FileLock>> lock(const std::filesystem::path& path) = 0;
};

// The real one; one instance serves the whole process.
FileSystem& systemFileSystem();

// A bounded read of a regular file through the real file system: what both
// programs use for the files they read by hand.
Result<std::string> readFile(const std::filesystem::path& path, const ReadLimits& limits = {});

}  // namespace talvo::platform
