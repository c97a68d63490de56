/*
 * Stores keys in one flat map by root and folded full path, so lookups ignore ASCII case while the
 * spelling first used is kept for listing.
 */
#include "platform/testing/fake_registry.h"

namespace talvo::platform::testing {

namespace {

// Changes only A to Z and keeps the length, which subkeys relies on.
std::string fold(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

FakeRegistry::Key& FakeRegistry::make(HiveRoot root, const std::string& key) {
  // Parents exist once a child does.
  size_t cut = 0;
  // Adding Software\A\B first makes Software, then Software\A, so each level can be listed by
  // subkeys.
  while ((cut = key.find('\\', cut + 1)) != std::string::npos) {
    Key& parent = keys_[{root, fold(key.substr(0, cut))}];
    if (parent.name.empty()) parent.name = key.substr(0, cut);
  }
  Key& k = keys_[{root, fold(key)}];
  if (k.name.empty()) k.name = key;
  return k;
}

void FakeRegistry::setValue(HiveRoot root, const std::string& key, const std::string& name,
                            std::string value) {
  std::lock_guard lock(mu_);
  make(root, key).values[fold(name)] = std::move(value);
}

void FakeRegistry::addKey(HiveRoot root, const std::string& key) {
  std::lock_guard lock(mu_);
  make(root, key);
}

std::vector<std::string> FakeRegistry::subkeys(HiveRoot root, std::string_view key) {
  if (faults.hit("subkeys", key)) return {};
  std::lock_guard lock(mu_);
  // The trailing backslash keeps Soft from matching Software.
  std::string prefix = fold(key) + "\\";
  std::vector<std::string> names;
  for (const auto& [id, k] : keys_) {
    if (id.first != root || !id.second.starts_with(prefix)) continue;
    // The folded prefix's length also fits the unfolded name. A rest that still has a backslash is
    // a deeper key and is skipped.
    std::string rest = k.name.substr(prefix.size());
    if (rest.find('\\') == std::string::npos) names.push_back(rest);
  }
  return names;
}

std::optional<std::string> FakeRegistry::value(HiveRoot root, std::string_view key,
                                               std::string_view name) {
  if (faults.hit("value", key)) return std::nullopt;
  std::lock_guard lock(mu_);
  auto it = keys_.find({root, fold(key)});
  if (it == keys_.end()) return std::nullopt;
  auto v = it->second.values.find(fold(name));
  if (v == it->second.values.end()) return std::nullopt;
  return v->second;
}

}  // namespace talvo::platform::testing
