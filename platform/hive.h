#pragma once

// The registry keys that game detection reads (Steam's, the uninstall
// keys): on Windows the registry; here a read-only hive file, whose format
// docs/hive.md describes so that tests can seed it.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace talvo::platform {

enum class HiveRoot { LocalMachine, CurrentUser };

class Registry {
 public:
  virtual ~Registry() = default;
  // The names of the subkeys of a key ("SOFTWARE\\Valve\\Steam"), as
  // written; none when the key is missing. Key paths and names compare
  // without regard to ASCII case.
  virtual std::vector<std::string> subkeys(HiveRoot root, std::string_view key) = 0;
  // A string value of a key; none when the key or the value is missing or
  // the value is not a string.
  virtual std::optional<std::string> value(HiveRoot root, std::string_view key,
                                           std::string_view name) = 0;
};

// The variable that points the whole registry (both roots) at one hive
// file instead of the default ones.
inline constexpr const char* kHiveVariable = "TALVO_HIVE";
// Where the machine's keys are read from by default.
inline constexpr const char* kMachineHive = "/etc/talvo/hive.json";

// The real one: with TALVO_HIVE set to a path, both roots come from that
// file; otherwise HKEY_LOCAL_MACHINE from /etc/talvo/hive.json and
// HKEY_CURRENT_USER from $XDG_CONFIG_HOME/talvo/hive.json (~/.config when
// unset). A missing, unreadable, oversized or malformed file has no keys.
Registry& systemRegistry();

// A registry over the given files: LocalMachine from the first's
// HKEY_LOCAL_MACHINE, CurrentUser from the second's HKEY_CURRENT_USER.
std::unique_ptr<Registry> hiveFileRegistry(std::string machineFile, std::string userFile);

// The largest hive file read.
inline constexpr size_t kMaxHiveFile = 16 * 1024 * 1024;

}  // namespace talvo::platform
