#pragma once

// The registry keys that game detection reads (Steam's, the uninstall
// keys): on Windows the registry; here a read-only hive file whose format is
// written down in docs/, so that tests can seed it.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace talvo::platform {

enum class HiveRoot { LocalMachine, CurrentUser };

class Registry {
 public:
  virtual ~Registry() = default;
  // The names of the subkeys of a key ("SOFTWARE\\Valve\\Steam"); none when
  // the key is missing.
  virtual std::vector<std::string> subkeys(HiveRoot root, std::string_view key) = 0;
  // A string value of a key; none when the key or the value is missing.
  virtual std::optional<std::string> value(HiveRoot root, std::string_view key,
                                           std::string_view name) = 0;
};

Registry& systemRegistry();

}  // namespace talvo::platform
