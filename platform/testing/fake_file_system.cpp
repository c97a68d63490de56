/*
 * Simulates a file system in memory as a flat map from path text to node, where a folder contains
 * whatever has its path as parent. The file operations ask faults first and take mu_ afterwards,
 * so a planted failure leaves the nodes untouched. Paths are compared as written: "/a/b" and
 * "/a/./b" are different entries. Open files and locks refer back to this object, which must
 * outlive them.
 */
#include "platform/testing/fake_file_system.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace talvo::platform::testing {
namespace {

// Works on the text alone: "/a/b" gives "/a", "/a" gives "/", and a bare "name" gives ".".
std::string parentOf(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

// Holds the path and not the node, and looks it up again on each write. Once the file is renamed
// or removed, a write through this handle fails with EBADF unless a new node has taken the old
// path.
class FakeFileSystem::File final : public WritableFile {
 public:
  File(FakeFileSystem& fs, std::string path) : fs_(fs), path_(std::move(path)) {}
  Error write(std::string_view data) override {
    if (Error e = fs_.faults.hit("write", path_)) return e;
    std::lock_guard lock(fs_.mu_);
    auto it = fs_.nodes_.find(path_);
    if (it == fs_.nodes_.end()) return Error::fromErrno(EBADF, "write " + path_);
    it->second.bytes.append(data);
    return {};
  }
  // The bytes are in the node as soon as write returns, so sync and close have nothing to do but
  // report planted failures.
  Error sync() override { return fs_.faults.hit("sync", path_); }
  Error close() override { return fs_.faults.hit("close", path_); }

 private:
  FakeFileSystem& fs_;
  std::string path_;
};

// Stands for one held lock by its count alone: lock() adds one, the destructor takes it away.
class FakeFileSystem::Lock final : public FileLock {
 public:
  explicit Lock(FakeFileSystem& fs) : fs_(fs) {}
  ~Lock() override {
    std::lock_guard lock(fs_.mu_);
    --fs_.locks_;
  }

 private:
  FakeFileSystem& fs_;
};

// The root exists from the start, which gives makeFoldersLocked an ancestor to stop at for
// absolute paths.
FakeFileSystem::FakeFileSystem() : owner_(geteuid()) { nodes_["/"] = {FileInfo::Kind::Folder}; }

// Sets up a file without consulting faults, creating missing parents and replacing whatever is at
// the path.
void FakeFileSystem::putFile(const std::string& path, std::string bytes, mode_t mode) {
  std::lock_guard lock(mu_);
  makeFoldersLocked(parentOf(path), 0700);
  nodes_[path] = Node{FileInfo::Kind::Regular, std::move(bytes), mode, owner_};
}

void FakeFileSystem::putNode(const std::string& path, FileInfo::Kind kind) {
  std::lock_guard lock(mu_);
  makeFoldersLocked(parentOf(path), 0700);
  nodes_[path] = Node{kind, {}, 0644, owner_};
}

// Returns a copy, so the caller can inspect it without the lock and later changes do not show in
// it.
std::optional<FakeFileSystem::Node> FakeFileSystem::node(const std::string& path) const {
  std::lock_guard lock(mu_);
  auto it = nodes_.find(path);
  if (it == nodes_.end()) return std::nullopt;
  return it->second;
}

std::vector<std::string> FakeFileSystem::paths() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const auto& [p, n] : nodes_) out.push_back(p);
  return out;
}

int FakeFileSystem::locksHeld() const {
  std::lock_guard lock(mu_);
  return locks_;
}

// The caller holds mu_, as for makeFoldersLocked.
bool FakeFileSystem::folderThere(const std::string& path) const {
  auto it = nodes_.find(path);
  return it != nodes_.end() && it->second.kind == FileInfo::Kind::Folder;
}

// Climbs to the nearest existing entry, then creates downwards: with only "/" there, "/a/b" makes
// "/a" first and "/a/b" second. Existing entries keep their mode.
void FakeFileSystem::makeFoldersLocked(const std::string& folder, mode_t mode) {
  if (folder.empty() || folder == "." || nodes_.count(folder)) return;
  makeFoldersLocked(parentOf(folder), mode);
  nodes_[folder] = Node{FileInfo::Kind::Folder, {}, mode, owner_};
}

Result<FileData> FakeFileSystem::read(const std::filesystem::path& path, const ReadLimits& limits) {
  if (Error e = faults.hit("read", path.string())) return e;
  std::lock_guard lock(mu_);
  auto it = nodes_.find(path.string());
  if (it == nodes_.end()) return Error::fromErrno(ENOENT, "open " + path.string());
  const Node& n = it->second;
  if (n.kind != FileInfo::Kind::Regular) {
    return Error::make(Errc::Invalid, path.string() + " is not a regular file");
  }
  // A file of exactly maxBytes still passes.
  if (n.bytes.size() > limits.maxBytes) {
    return Error::make(Errc::TooLarge, path.string() + " is too large");
  }
  FileData d;
  d.bytes = n.bytes;
  d.info = FileInfo{n.kind, n.owner, n.mode, n.bytes.size()};
  return d;
}

Result<FileInfo> FakeFileSystem::stat(const std::filesystem::path& path) {
  if (Error e = faults.hit("stat", path.string())) return e;
  std::lock_guard lock(mu_);
  auto it = nodes_.find(path.string());
  if (it == nodes_.end()) return Error::fromErrno(ENOENT, "stat " + path.string());
  const Node& n = it->second;
  return FileInfo{n.kind, n.owner, n.mode, n.bytes.size()};
}

Result<TempFile> FakeFileSystem::createTemp(const std::filesystem::path& target, mode_t mode) {
  if (Error e = faults.hit("createTemp", target.string())) return e;
  std::lock_guard lock(mu_);
  // Unlike putFile, this does not create the parent, so a caller that forgot makeFolders gets
  // ENOENT.
  if (!folderThere(parentOf(target.string()))) {
    return Error::fromErrno(ENOENT, "create " + target.string() + ".tmp");
  }
  char suffix[32];
  // The counter is shared by all targets, so names do not repeat. With temps_ at 6, "/d/a" gets
  // "/d/a.tmp-000007".
  std::snprintf(suffix, sizeof suffix, ".tmp-%06d", ++temps_);
  TempFile t;
  t.path = target.string() + suffix;
  nodes_[t.path.string()] = Node{FileInfo::Kind::Regular, {}, mode, owner_};
  // Dropping the handle does not delete the node; it stays until it is renamed or removed.
  t.file = std::make_unique<File>(*this, t.path.string());
  return t;
}

Error FakeFileSystem::rename(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (Error e = faults.hit("rename", from.string() + " " + to.string())) return e;
  std::lock_guard lock(mu_);
  auto it = nodes_.find(from.string());
  if (it == nodes_.end()) return Error::fromErrno(ENOENT, "rename " + from.string());
  // The node is moved out before the erase invalidates the iterator. An existing target is
  // replaced, and renaming a path to itself puts the same node back.
  Node n = std::move(it->second);
  nodes_.erase(it);
  nodes_[to.string()] = std::move(n);
  return {};
}

Error FakeFileSystem::link(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (Error e = faults.hit("link", from.string() + " " + to.string())) return e;
  std::lock_guard lock(mu_);
  auto it = nodes_.find(from.string());
  if (it == nodes_.end()) return Error::fromErrno(ENOENT, "link " + from.string());
  // Unlike rename, link refuses an existing target, so it can publish a file without overwriting
  // another.
  if (nodes_.count(to.string())) return Error::fromErrno(EEXIST, "link " + to.string());
  // The new name gets its own copy, so later writes to one name do not show under the other.
  Node copy = it->second;
  nodes_[to.string()] = std::move(copy);
  return {};
}

Error FakeFileSystem::remove(const std::filesystem::path& path) {
  if (Error e = faults.hit("remove", path.string())) return e;
  std::lock_guard lock(mu_);
  auto it = nodes_.find(path.string());
  if (it == nodes_.end()) return Error::fromErrno(ENOENT, "remove " + path.string());
  // Folders are refused, even empty ones.
  if (it->second.kind == FileInfo::Kind::Folder) {
    return Error::fromErrno(EISDIR, "remove " + path.string());
  }
  nodes_.erase(it);
  return {};
}

Error FakeFileSystem::syncFolder(const std::filesystem::path& folder) {
  return faults.hit("syncFolder", folder.string());
}

Error FakeFileSystem::makeFolders(const std::filesystem::path& folder, mode_t mode) {
  if (Error e = faults.hit("makeFolders", folder.string())) return e;
  std::lock_guard lock(mu_);
  makeFoldersLocked(folder.string(), mode);
  return {};
}

// Does not wait or exclude: a second lock on the same path also succeeds and raises the count that
// locksHeld returns.
Result<std::unique_ptr<FileLock>> FakeFileSystem::lock(const std::filesystem::path& path) {
  if (Error e = faults.hit("lock", path.string())) return e;
  std::lock_guard lock(mu_);
  if (!folderThere(parentOf(path.string()))) {
    return Error::fromErrno(ENOENT, "open " + path.string());
  }
  // Creates the lock file when missing and leaves an existing node as it is, so the kind check
  // below covers both cases.
  auto [it, fresh] =
      nodes_.try_emplace(path.string(), Node{FileInfo::Kind::Regular, {}, 0600, owner_});
  if (it->second.kind != FileInfo::Kind::Regular) {
    return Error::make(Errc::Invalid, path.string() + " is not a regular file");
  }
  // Raised only after every check has passed, so a refused lock leaves the count alone.
  ++locks_;
  return std::unique_ptr<FileLock>(std::make_unique<Lock>(*this));
}

}  // namespace talvo::platform::testing
