#pragma once

// Game detection: which of the catalogue's games run now or are installed
// (through Steam, the Epic Games launcher or the uninstall keys), where
// their executable is and which launcher link starts them. processNames and
// runningGame also serve the session's game watch.

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/game_places.h"
#include "platform/hive.h"
#include "platform/process_list.h"
#include "tunnel/json.h"
#include "tunnel/result.h"

namespace tunnel {

// One game of the catalogue, as the desktop program sends it.
struct detectGame {
  std::string id;
  std::string name;
  std::vector<std::string> processes;
};

// What detection found for one game. exe, source and launchUrl are left
// out of the JSON when empty.
struct detectResult {
  std::string id;
  bool installed = false;
  bool running = false;
  std::string exe;
  std::string source;  // "steam", "epic", "registry" or "running"
  std::string launchUrl;
};

json::Out toJSON(const detectResult& r);

// An installed program found by one of the three sources.
struct installCandidate {
  std::string name;
  std::string dir;
  std::string source;
  std::string launch;
};

// Lower-cased executable file names.
using NameSet = std::set<std::string>;

inline constexpr size_t kMaxProcessName = 128;
inline constexpr size_t kMaxSearchEntries = 20000;
inline constexpr int kMaxSearchDepth = 6;
inline constexpr size_t kMinContainedName = 5;
inline constexpr size_t kMaxEpicManifest = 1 << 20;
inline constexpr size_t kMaxSteamLine = 64 * 1024;

// The usable executable names of a game's process list: trimmed and
// lower-cased; empty ones, ones with a folder or drive part (\ / :), ones
// not ending in ".exe" and ones over 128 bytes are dropped. A name "x.exe"
// of the set also stands for "x", the game's native build: runningGame and
// findExe match either.
NameSet processNames(const std::vector<std::string>& processes);

// The ids of the running processes whose executable name (or one of the
// names the process goes by), lower-cased, is in names; ascending. An error
// when the process list cannot be read.
Result<std::vector<pid_t>> runningGame(const NameSet& names,
                                       talvo::platform::ProcessList& processes);

// The image path of a process; empty on any failure.
std::string processPath(pid_t pid, talvo::platform::ProcessList& processes);

// What detection reads besides the processes.
struct DetectSources {
  talvo::platform::ProcessList& processes;
  talvo::platform::Registry& registry;
  // The folder that holds the Epic Games launcher's data (ProgramData).
  std::string programData;
  // Where this machine keeps the Steam client's own files and the wine
  // prefixes; their candidates come after the registry's. None: only the
  // registry and programData are read.
  talvo::platform::GamePlaces* places = nullptr;
};

// The folder that stands for ProgramData when the variable is unset or
// empty: one fixed absolute folder of the machine's, written by root alone
// (docs/hive.md). Never a path relative to the working folder: what lies
// there is trusted, down to the executable that a launch later starts.
inline constexpr const char* kDefaultProgramData = "/var/lib/talvo/ProgramData";
std::string defaultProgramData();

std::vector<detectResult> detect(const std::vector<detectGame>& games, DetectSources& sources);

// Steam's folders from the registry's keys, then from each client's own
// registry.vdf, links and default folders; the library folders read go to
// librariesOut when given (their Proton prefixes are read later).
std::vector<installCandidate> steamCandidates(talvo::platform::Registry& registry,
                                              talvo::platform::GamePlaces* places = nullptr,
                                              std::vector<std::string>* librariesOut = nullptr);
// The manifests under programData, then those kept inside each prefix.
std::vector<installCandidate> epicCandidates(const std::string& programData,
                                             const std::vector<std::string>& prefixes = {});
// The registry's uninstall keys, then each prefix's (its system.reg, then
// its user.reg), install folders mapped from the prefix's drives.
std::vector<installCandidate> registryCandidates(talvo::platform::Registry& registry,
                                                 const std::vector<std::string>& prefixes = {});

// The first file beneath dir (at most 6 levels down, at most 20,000 entries
// looked at, entries in name order, depth first) whose lower-cased name is
// in names, or is "x" for a name "x.exe" and can be run.
std::optional<std::string> findExe(const std::string& dir, const NameSet& names);

// Whether two display names name the same game: equal once normalised, or
// one normalised form of at least 5 bytes lies inside the other.
bool namesMatch(std::string_view a, std::string_view b);

// Lower-cased, with only letters and decimal digits (of any script) kept.
std::string normalize(std::string_view name);

// A path with "." and ".." parts resolved and doubled and trailing
// separators dropped; "." for an empty path.
std::string cleanPath(std::string_view path);

}  // namespace tunnel
