#pragma once

// Where a Linux machine keeps what game detection reads from the registry
// on Windows: the Steam client's own registry.vdf and folders (Valve's
// package, Debian's, Flathub's sandboxed one), and the wine prefixes whose
// registries hold the uninstall keys of games installed into them (plain
// wine, Lutris, Bottles, Proton). docs/detection-sources.md lists them all,
// in order.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/hive.h"

namespace talvo::platform {

// One installation of the Steam client.
struct SteamInstall {
  // Its registry.vdf ("Registry" -> "HKCU" / "HKLM"); no keys when the file
  // is missing, too large or malformed.
  std::unique_ptr<Registry> registry;
  // Its Steam folders named by its links and default places that exist on
  // this machine, as host paths without links, in the order looked at.
  std::vector<std::string> folders;
  // A sandboxed client writes paths as its sandbox sees them: its home,
  // sandboxHome, is hostHome on this machine. Empty for the native client.
  std::string sandboxHome;
  std::string hostHome;

  // A path written by this client as the path on this machine: below the
  // sandbox's home, the host's folder where it exists, else as written.
  std::string onHost(std::string_view path) const;
};

class GamePlaces {
 public:
  virtual ~GamePlaces() = default;
  // The native client first, then Flathub's.
  virtual std::vector<SteamInstall> steamInstalls() = 0;
  // The prefixes to read, at most kMaxWinePrefixes, each once: $WINEPREFIX,
  // ~/.wine, Lutris's games folder and the prefixes its game configurations
  // name, Bottles' bottles, then the Proton prefixes of the given Steam
  // libraries (steamapps/compatdata/<appid>/pfx).
  virtual std::vector<std::string> winePrefixes(const std::vector<std::string>& steamLibraries) = 0;
};

inline constexpr size_t kMaxWinePrefixes = 256;
// The largest Steam registry.vdf or launcher configuration file read.
inline constexpr size_t kMaxPlacesFile = 16 * 1024 * 1024;
inline constexpr const char* kFlatpakSteam = ".var/app/com.valvesoftware.Steam";

struct GamePlacesOptions {
  std::string home;        // the user's home folder
  std::string winePrefix;  // $WINEPREFIX; empty when unset
  std::string configHome;  // $XDG_CONFIG_HOME, else home/.config
  std::string dataHome;    // $XDG_DATA_HOME, else home/.local/share
};

std::unique_ptr<GamePlaces> gamePlaces(GamePlacesOptions options);

// The places of the user who runs the program: HOME (else the user's
// password entry), WINEPREFIX, XDG_CONFIG_HOME and XDG_DATA_HOME. They
// choose only which of the user's own files an unelevated detection reads.
GamePlaces& systemGamePlaces();

// A registry over Steam's registry.vdf text (KeyValues: quoted or bare
// tokens, braces, escapes, // comments); none of its keys when it is
// malformed or cut short.
std::unique_ptr<Registry> steamRegistryText(std::string_view text);

}  // namespace talvo::platform
