/*
 * Answers registry queries from JSON files held in memory as key trees. A query picks the file for
 * its root; under that file's lock the file is checked for changes, parsed again if needed, and
 * searched. The two roots have separate trees and locks even when both name the same file. A file
 * that cannot be read or is not a JSON object gives an empty tree, so callers see missing keys
 * rather than errors.
 */
#include "platform/hive.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>

#include "platform/key_tree.h"
#include "platform/paths.h"
#include "platform/unique_fd.h"

namespace talvo::platform {

namespace {

constexpr int kMaxHiveDepth = 64;

void fill(KeyNode& key, const nlohmann::ordered_json& object, int depth) {
  // Deeper objects are dropped without failing the file. A member name of several path parts
  // counts as one level here.
  if (depth > kMaxHiveDepth) return;
  for (auto it = object.begin(); it != object.end(); ++it) {
    std::vector<std::string> path = keyPathParts(it.key());
    if (path.empty()) continue;
    if (it->is_object()) {
      fill(makeKey(key, path), *it, depth + 1);
    } else {
      // A value's name is the member name as it stands; a backslash in it
      // belongs to the name.
      key.values[foldKeyName(it.key())] =
          it->is_string() ? std::optional<std::string>(it->get<std::string>()) : std::nullopt;
    }
  }
}

// One hive file, read again whenever it changed on disk.
class HiveFile {
 public:
  // rootName must already be folded, since refresh() compares it with a folded member name.
  explicit HiveFile(std::string path, std::string rootName)
      : path_(std::move(path)), rootName_(std::move(rootName)) {}

  // Runs fn on the root key under the lock.
  template <class F>
  auto with(F&& fn) {
    std::lock_guard lock(mu_);
    refresh();
    // fn has to copy what it needs: the next call may replace root_, and a pointer into it would
    // then dangle.
    return fn(root_);
  }

 private:
  void refresh() {
    struct stat st {};
    bool present = ::stat(path_.c_str(), &st) == 0;
    Stamp now{present, st.st_dev, st.st_ino, st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
    if (loaded_ && now == stamp_) return;
    loaded_ = true;
    // The stamp was taken before the file is opened, so a file replaced in between is noticed on
    // the next call by its new stamp.
    stamp_ = now;
    // Cleared first, so that every early return below leaves no keys instead of old ones.
    root_ = KeyNode{};
    if (!present) return;
    UniqueFd fd(::open(path_.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return;
    std::string text;
    char buf[65536];
    for (;;) {
      ssize_t n = ::read(fd.get(), buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return;
      if (n == 0) break;
      text.append(buf, static_cast<size_t>(n));
      if (text.size() > kMaxHiveFile) return;
    }
    // In document order, so that the later of two spellings of a value counts.
    nlohmann::ordered_json doc = nlohmann::ordered_json::parse(text, nullptr, false);
    if (!doc.is_object()) return;
    for (auto it = doc.begin(); it != doc.end(); ++it) {
      if (foldKeyName(it.key()) == rootName_ && it->is_object()) fill(root_, *it, 0);
    }
  }

  struct Stamp {
    bool present;
    dev_t dev;
    ino_t ino;
    off_t size;
    time_t sec;
    long nsec;
    bool operator==(const Stamp&) const = default;
  };

  std::string path_;
  std::string rootName_;
  std::mutex mu_;
  bool loaded_ = false;
  Stamp stamp_{};
  KeyNode root_;
};

class HiveRegistry : public Registry {
 public:
  HiveRegistry(std::string machineFile, std::string userFile)
      : machine_(std::move(machineFile), "hkey_local_machine"),
        user_(std::move(userFile), "hkey_current_user") {}

  std::vector<std::string> subkeys(HiveRoot root, std::string_view key) override {
    return file(root).with([&](const KeyNode& r) {
      std::vector<std::string> names;
      if (const KeyNode* k = findKey(r, key)) {
        for (const auto& [folded, sub] : k->subkeys) names.push_back(sub.name);
      }
      return names;
    });
  }

  std::optional<std::string> value(HiveRoot root, std::string_view key,
                                   std::string_view name) override {
    return file(root).with([&](const KeyNode& r) -> std::optional<std::string> {
      const KeyNode* k = findKey(r, key);
      if (!k) return std::nullopt;
      auto it = k->values.find(foldKeyName(name));
      if (it == k->values.end()) return std::nullopt;
      // This may be none as well: fill() keeps a non-string value as an empty optional, which
      // reads like a missing one.
      return it->second;
    });
  }

 private:
  HiveFile& file(HiveRoot root) { return root == HiveRoot::LocalMachine ? machine_ : user_; }
  HiveFile machine_;
  HiveFile user_;
};

}  // namespace

std::unique_ptr<Registry> hiveFileRegistry(std::string machineFile, std::string userFile) {
  return std::make_unique<HiveRegistry>(std::move(machineFile), std::move(userFile));
}

Registry& systemRegistry() {
  static std::unique_ptr<Registry> registry = [] {
    const char* hive = std::getenv(kHiveVariable);
    if (hive && *hive) return hiveFileRegistry(hive, hive);
    auto config = userConfigDir();
    // Without a configuration folder the path is empty, stat fails, and the user's root has no
    // keys.
    std::string user = config.ok() ? (*config / "talvo" / "hive.json").string() : std::string();
    return hiveFileRegistry(kMachineHive, user);
  }();
  return *registry;
}

}  // namespace talvo::platform
