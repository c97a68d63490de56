#pragma once

// A wine prefix: a Windows installation kept in a folder of the user's.
// Its registry lives in two text files of wine's own format, system.reg
// (HKEY_LOCAL_MACHINE) and user.reg (HKEY_CURRENT_USER); its drives are the
// links in dosdevices ("c:" -> ../drive_c, "z:" -> /).

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/hive.h"

namespace talvo::platform {

// The largest registry file of a prefix that is read; a larger one is
// passed over (a fresh prefix writes a few MiB).
inline constexpr size_t kMaxWineRegistryFile = 64 * 1024 * 1024;
// Most entries of one folder looked at while a path is matched without
// regard to case, as wine matches it.
inline constexpr size_t kMaxFolderEntries = 20000;

// The registry of a prefix, read once now. Only the keys at or below one of
// keep (key paths such as "Software\\Microsoft") are kept: a registry of a
// few MiB holds thousands of keys that nobody here asks for. A file that is
// missing, too large or does not begin with wine's header has no keys; a
// line that does not parse is passed over, as wine passes it over.
std::unique_ptr<Registry> wineRegistry(const std::string& prefix,
                                       const std::vector<std::string>& keep);

// The same reader over one file's text, for tests of the format: the keys
// of the text as one root (both roots answer them).
std::unique_ptr<Registry> wineRegistryText(std::string_view text,
                                           const std::vector<std::string>& keep);

// A Windows path ("C:\\Games\\Kart", "z:/home/u/x.exe") as the path on this
// machine: the drive through the prefix's dosdevices link (C: without one
// is the prefix's drive_c), the rest matched without regard to case where
// the spelling differs from the folder's. None when the path names no drive
// of the prefix.
std::optional<std::string> winePathOnHost(const std::string& prefix, std::string_view windowsPath);

// Whether a folder looks like a prefix: it holds system.reg, user.reg or
// drive_c.
bool isWinePrefix(const std::string& folder);

}  // namespace talvo::platform
