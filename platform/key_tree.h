#pragma once

// A registry held in memory, as the readers of the registry files of other
// programs (wine's .reg files, Steam's registry.vdf) build it: keys and
// value names compare without regard to ASCII case, as the registry's do.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/hive.h"
#include "platform/text_split.h"

namespace talvo::platform {

struct KeyNode {
  std::string name;                                          // as first written
  std::map<std::string, KeyNode> subkeys;                    // folded name -> key
  std::map<std::string, std::optional<std::string>> values;  // none: not a string
};

inline std::string foldKeyName(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The parts of a key path between backslashes; empty parts are dropped.
inline std::vector<std::string> keyPathParts(std::string_view key) {
  std::vector<std::string> parts;
  for (std::string_view part : splitAt(key, "\\")) {
    if (!part.empty()) parts.emplace_back(part);
  }
  return parts;
}

inline KeyNode& makeKey(KeyNode& root, const std::vector<std::string>& parts) {
  KeyNode* k = &root;
  for (const auto& part : parts) {
    KeyNode& sub = k->subkeys[foldKeyName(part)];
    if (sub.name.empty()) sub.name = part;
    k = &sub;
  }
  return *k;
}

inline const KeyNode* findKey(const KeyNode& root, std::string_view key) {
  const KeyNode* k = &root;
  for (const auto& part : keyPathParts(key)) {
    auto it = k->subkeys.find(foldKeyName(part));
    if (it == k->subkeys.end()) return nullptr;
    k = &it->second;
  }
  return k;
}

// A registry over two trees read once.
class KeyTreeRegistry : public Registry {
 public:
  KeyTreeRegistry(KeyNode machine, KeyNode user)
      : machine_(std::move(machine)), user_(std::move(user)) {}

  std::vector<std::string> subkeys(HiveRoot root, std::string_view key) override {
    std::vector<std::string> names;
    if (const KeyNode* k = findKey(tree(root), key)) {
      for (const auto& [folded, sub] : k->subkeys) names.push_back(sub.name);
    }
    return names;
  }

  std::optional<std::string> value(HiveRoot root, std::string_view key,
                                   std::string_view name) override {
    const KeyNode* k = findKey(tree(root), key);
    if (!k) return std::nullopt;
    auto it = k->values.find(foldKeyName(name));
    if (it == k->values.end()) return std::nullopt;
    return it->second;
  }

 private:
  const KeyNode& tree(HiveRoot root) const {
    return root == HiveRoot::LocalMachine ? machine_ : user_;
  }
  KeyNode machine_;
  KeyNode user_;
};

}  // namespace talvo::platform
