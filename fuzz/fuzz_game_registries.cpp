// The readers of other programs' registry files that game detection reads:
// wine's .reg text and the Steam client's registry.vdf. Any input reads as
// some keys or none, without a crash, a hang or unbounded recursion.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/game_places.h"
#include "platform/wine_prefix.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using talvo::platform::HiveRoot;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string key = "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall";
  auto wine = talvo::platform::wineRegistryText(text, {key});
  for (const auto& sub : wine->subkeys(HiveRoot::LocalMachine, key)) {
    auto v = wine->value(HiveRoot::LocalMachine, key + "\\" + sub, "InstallLocation");
    if (v && v->size() > size * 4 + 4) std::abort();  // no value outgrows its text
  }
  auto steam = talvo::platform::steamRegistryText(text);
  auto path = steam->value(HiveRoot::CurrentUser, "Software\\Valve\\Steam", "SteamPath");
  if (path && path->size() > size) std::abort();
  return 0;
}
