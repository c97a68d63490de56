#pragma once

// An in-memory file system for tests: files and folders by path, every call
// recorded, and any call failing on demand through faults ("the second
// rename fails with EXDEV"). The operations are named after the interface's
// calls: read, stat, createTemp, rename, link, remove, syncFolder,
// makeFolders, lock, and for a file being written write, sync and close.
// Paths are taken as written (no "..", no links).

#include <sys/types.h>

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/file_system.h"
#include "platform/testing/faults.h"

namespace talvo::platform::testing {

class FakeFileSystem final : public FileSystem {
 public:
  struct Node {
    FileInfo::Kind kind = FileInfo::Kind::Regular;
    std::string bytes;
    mode_t mode = 0600;
    uid_t owner = 0;
  };

  FakeFileSystem();

  Faults faults;

  // Puts a regular file (its folders are made as needed).
  void putFile(const std::string& path, std::string bytes, mode_t mode = 0600);
  // Puts something that is not a regular file (a FIFO, a device: Other).
  void putNode(const std::string& path, FileInfo::Kind kind);
  // What is at path, if anything.
  std::optional<Node> node(const std::string& path) const;
  // Every path there is, in order.
  std::vector<std::string> paths() const;
  // How many locks are held now.
  int locksHeld() const;

  Result<FileData> read(const std::filesystem::path& path, const ReadLimits& limits) override;
  Result<FileInfo> stat(const std::filesystem::path& path) override;
  Result<TempFile> createTemp(const std::filesystem::path& target, mode_t mode) override;
  Error rename(const std::filesystem::path& from, const std::filesystem::path& to) override;
  Error link(const std::filesystem::path& from, const std::filesystem::path& to) override;
  Error remove(const std::filesystem::path& path) override;
  Error syncFolder(const std::filesystem::path& folder) override;
  Error makeFolders(const std::filesystem::path& folder, mode_t mode) override;
  Result<std::unique_ptr<FileLock>> lock(const std::filesystem::path& path) override;

 private:
  class File;
  class Lock;
  bool folderThere(const std::string& path) const;
  void makeFoldersLocked(const std::string& folder, mode_t mode);

  mutable std::mutex mu_;
  std::map<std::string, Node> nodes_;
  int temps_ = 0;
  int locks_ = 0;
  uid_t owner_;
};

}  // namespace talvo::platform::testing
