#include "platform/hive.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>

#include "platform/paths.h"
#include "platform/unique_fd.h"

namespace talvo::platform {

namespace {

std::string foldAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::vector<std::string> splitKey(std::string_view key) {
  std::vector<std::string> parts;
  size_t i = 0;
  while (i <= key.size()) {
    size_t j = key.find('\\', i);
    if (j == std::string_view::npos) j = key.size();
    if (j > i) parts.emplace_back(key.substr(i, j - i));
    i = j + 1;
  }
  return parts;
}

// One key of a hive: its subkeys and its string values, both found by
// their case-folded names.
struct Key {
  std::string name;
  std::map<std::string, Key> subkeys;                        // folded name -> key
  std::map<std::string, std::optional<std::string>> values;  // none: not a string
};

constexpr int kMaxHiveDepth = 64;

void fill(Key& key, const nlohmann::ordered_json& object, int depth) {
  if (depth > kMaxHiveDepth) return;
  for (auto it = object.begin(); it != object.end(); ++it) {
    std::vector<std::string> path = splitKey(it.key());
    if (path.empty()) continue;
    if (it->is_object()) {
      Key* k = &key;
      for (const auto& part : path) {
        Key& sub = k->subkeys[foldAscii(part)];
        if (sub.name.empty()) sub.name = part;
        k = &sub;
      }
      fill(*k, *it, depth + 1);
    } else {
      // A value's name is the member name as it stands; a backslash in it
      // belongs to the name.
      key.values[foldAscii(it.key())] =
          it->is_string() ? std::optional<std::string>(it->get<std::string>()) : std::nullopt;
    }
  }
}

// One hive file, read again whenever it changed on disk.
class HiveFile {
 public:
  explicit HiveFile(std::string path, std::string rootName)
      : path_(std::move(path)), rootName_(std::move(rootName)) {}

  // Runs fn on the root key under the lock.
  template <class F>
  auto with(F&& fn) {
    std::lock_guard lock(mu_);
    refresh();
    return fn(root_);
  }

 private:
  void refresh() {
    struct stat st {};
    bool present = ::stat(path_.c_str(), &st) == 0;
    Stamp now{present, st.st_dev, st.st_ino, st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
    if (loaded_ && now == stamp_) return;
    loaded_ = true;
    stamp_ = now;
    root_ = Key{};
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
      if (foldAscii(it.key()) == rootName_ && it->is_object()) fill(root_, *it, 0);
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
  Key root_;
};

const Key* find(const Key& root, std::string_view key) {
  const Key* k = &root;
  for (const auto& part : splitKey(key)) {
    auto it = k->subkeys.find(foldAscii(part));
    if (it == k->subkeys.end()) return nullptr;
    k = &it->second;
  }
  return k;
}

class HiveRegistry : public Registry {
 public:
  HiveRegistry(std::string machineFile, std::string userFile)
      : machine_(std::move(machineFile), "hkey_local_machine"),
        user_(std::move(userFile), "hkey_current_user") {}

  std::vector<std::string> subkeys(HiveRoot root, std::string_view key) override {
    return file(root).with([&](const Key& r) {
      std::vector<std::string> names;
      if (const Key* k = find(r, key)) {
        for (const auto& [folded, sub] : k->subkeys) names.push_back(sub.name);
      }
      return names;
    });
  }

  std::optional<std::string> value(HiveRoot root, std::string_view key,
                                   std::string_view name) override {
    return file(root).with([&](const Key& r) -> std::optional<std::string> {
      const Key* k = find(r, key);
      if (!k) return std::nullopt;
      auto it = k->values.find(foldAscii(name));
      if (it == k->values.end()) return std::nullopt;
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
    std::string user = config.ok() ? (*config / "talvo" / "hive.json").string() : std::string();
    return hiveFileRegistry(kMachineHive, user);
  }();
  return *registry;
}

}  // namespace talvo::platform
