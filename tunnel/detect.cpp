#include "tunnel/detect.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "platform/text_split.h"
#include "platform/utf8.h"
#include "platform/wine_prefix.h"
#include "tunnel/text.h"

namespace tunnel {

namespace fs = std::filesystem;
using talvo::platform::HiveRoot;

namespace {

bool hasExeEnding(std::string_view s) { return s.size() >= 4 && s.substr(s.size() - 4) == ".exe"; }

// Whether a lower-cased file name is one of the names: "x.exe" itself, or
// "x", the name of the same game's native build.
bool inNames(const NameSet& names, const std::string& lower) {
  return names.count(lower) != 0 || (!lower.empty() && names.count(lower + ".exe") != 0);
}

// Reads a text file line by line (a trailing carriage return dropped) and
// hands each line to fn; a line longer than the limit ends the reading, as
// does a read error. Lines before it have been handed over.
template <class F>
void eachLine(const std::string& path, size_t maxLine, F&& fn) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return;
  std::string line;
  char buf[8192];
  for (;;) {
    in.read(buf, sizeof buf);
    std::streamsize n = in.gcount();
    if (n <= 0) break;
    for (std::streamsize i = 0; i < n; ++i) {
      char c = buf[i];
      if (c == '\n') {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        fn(line);
        line.clear();
      } else {
        if (line.size() >= maxLine) return;
        line += c;
      }
    }
  }
  if (in.bad()) return;
  if (!line.empty()) {
    if (line.back() == '\r') line.pop_back();
    fn(line);
  }
}

bool isVdfSpace(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
}

// A key-value line of Steam's files: optional white space, a key in double
// quotes (one or more characters, none a quote), white space, and a value
// in double quotes in which a backslash escapes the character after it.
// Whatever follows is ignored. The value is given as written, escapes kept.
bool keyValueLine(std::string_view line, std::string& key, std::string& value) {
  size_t i = 0;
  while (i < line.size() && isVdfSpace(line[i])) ++i;
  if (i >= line.size() || line[i] != '"') return false;
  size_t keyStart = ++i;
  while (i < line.size() && line[i] != '"') ++i;
  if (i >= line.size() || i == keyStart) return false;
  key.assign(line.substr(keyStart, i - keyStart));
  ++i;
  size_t gap = i;
  while (i < line.size() && isVdfSpace(line[i])) ++i;
  if (i == gap || i >= line.size() || line[i] != '"') return false;
  size_t valueStart = ++i;
  while (i < line.size()) {
    if (line[i] == '\\') {
      if (i + 1 >= line.size()) return false;
      i += 2;
      continue;
    }
    if (line[i] == '"') {
      value.assign(line.substr(valueStart, i - valueStart));
      return true;
    }
    ++i;
  }
  return false;
}

std::string replaceAll(std::string s, std::string_view from, std::string_view to) {
  size_t pos = 0;
  while ((pos = s.find(from, pos)) != std::string::npos) {
    s.replace(pos, from.size(), to);
    pos += to.size();
  }
  return s;
}

std::string joinPath(std::string_view dir, std::string_view name) {
  std::string out(dir);
  if (out.empty() || out.back() != '/') out += '/';
  out += name;
  return out;
}

// The names of the regular entries of a folder that match prefix*suffix,
// in name order; none when the folder cannot be read.
std::vector<std::string> matchingFiles(const std::string& dir, std::string_view prefix,
                                       std::string_view suffix) {
  std::vector<std::string> names;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return names;
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    std::string n = it->path().filename().string();
    if (n.size() >= prefix.size() + suffix.size() && n.starts_with(prefix) && n.ends_with(suffix))
      names.push_back(std::move(n));
  }
  std::sort(names.begin(), names.end());
  return names;
}

bool allDigits(std::string_view s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

bool epicId(std::string_view s) {
  if (s.empty() || s.size() > 128) return false;
  for (char c : s) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '.' || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

json::Out toJSON(const detectResult& r) {
  json::Out o = json::Out::object();
  o["id"] = r.id;
  o["installed"] = r.installed;
  o["running"] = r.running;
  if (!r.exe.empty()) o["exe"] = r.exe;
  if (!r.source.empty()) o["source"] = r.source;
  if (!r.launchUrl.empty()) o["launchUrl"] = r.launchUrl;
  return o;
}

NameSet processNames(const std::vector<std::string>& processes) {
  NameSet names;
  for (const auto& p : processes) {
    std::string n = toLower(trimSpace(p));
    if (n.empty() || n.find_first_of("\\/:") != std::string::npos || !hasExeEnding(n) ||
        n.size() > kMaxProcessName) {
      continue;
    }
    names.insert(std::move(n));
  }
  return names;
}

namespace {

// The ids of the processes of a snapshot that go by one of the names.
std::vector<pid_t> matchingIds(const NameSet& names,
                               const std::vector<talvo::platform::ProcessEntry>& snapshot) {
  std::vector<pid_t> ids;
  for (const auto& e : snapshot) {
    bool hit = inNames(names, toLower(e.name));
    for (size_t i = 0; !hit && i < e.aliases.size(); ++i)
      hit = inNames(names, toLower(e.aliases[i]));
    if (hit) ids.push_back(e.pid);
  }
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

}  // namespace

Result<std::vector<pid_t>> runningGame(const NameSet& names,
                                       talvo::platform::ProcessList& processes) {
  auto snap = processes.snapshot();
  if (!snap) return Error{snap.error().text, snap.error().sys};
  return matchingIds(names, *snap);
}

std::string processPath(pid_t pid, talvo::platform::ProcessList& processes) {
  auto path = processes.executablePath(pid);
  return path ? *path : std::string();
}

std::string defaultProgramData() { return kDefaultProgramData; }

std::vector<detectResult> detect(const std::vector<detectGame>& games, DetectSources& sources) {
  std::vector<detectResult> results;
  results.reserve(games.size());
  std::optional<std::vector<installCandidate>> candidates;
  // One look at the processes serves the whole run, as the installed
  // programs do: reading /proc again for each of up to 200 games costs
  // seconds on a busy machine.
  std::optional<talvo::platform::Result<std::vector<talvo::platform::ProcessEntry>>> snapshot;
  for (const auto& game : games) {
    detectResult r;
    r.id = game.id;
    NameSet names = processNames(game.processes);
    if (names.empty()) {
      results.push_back(std::move(r));
      continue;
    }
    if (!snapshot) snapshot.emplace(sources.processes.snapshot());
    // A failed process list counts as not running.
    if (snapshot->ok()) {
      std::vector<pid_t> ids = matchingIds(names, snapshot->value());
      if (!ids.empty()) {
        r.installed = r.running = true;
        r.source = "running";
        r.exe = processPath(ids.front(), sources.processes);
      }
    }
    if (!candidates) {
      std::vector<std::string> libraries;
      candidates.emplace(steamCandidates(sources.registry, sources.places, &libraries));
      std::vector<std::string> prefixes;
      if (sources.places) prefixes = sources.places->winePrefixes(libraries);
      for (auto& c : epicCandidates(sources.programData, prefixes))
        candidates->push_back(std::move(c));
      for (auto& c : registryCandidates(sources.registry, prefixes))
        candidates->push_back(std::move(c));
    }
    for (const auto& c : *candidates) {
      if (!namesMatch(c.name, game.name)) continue;
      auto found = findExe(c.dir, names);
      if (!found) continue;
      r.installed = true;
      if (r.exe.empty()) r.exe = *found;
      if (r.source.empty() || r.source == "running") r.source = c.source;
      if (r.launchUrl.empty()) r.launchUrl = c.launch;
      if (!c.launch.empty()) break;
    }
    results.push_back(std::move(r));
  }
  return results;
}

namespace {

// A Steam folder and the client whose files name it (none: the hive's).
struct SteamDir {
  std::string path;
  const talvo::platform::SteamInstall* client;
  std::string onHost(const std::string& p) const { return client ? client->onHost(p) : p; }
};

// Folders met twice (through a link, or as a client's key and its default
// place) are read once: the same games would be listed twice.
class SeenFolders {
 public:
  bool first(const std::string& path) {
    std::error_code ec;
    fs::path real = fs::canonical(path, ec);
    return seen_.insert(ec ? path : real.string()).second;
  }

 private:
  std::set<std::string> seen_;
};

}  // namespace

std::vector<installCandidate> steamCandidates(talvo::platform::Registry& registry,
                                              talvo::platform::GamePlaces* places,
                                              std::vector<std::string>* librariesOut) {
  struct Source {
    HiveRoot root;
    const char* key;
    const char* value;
  };
  static constexpr Source kSteamKeys[] = {
      {HiveRoot::CurrentUser, "Software\\Valve\\Steam", "SteamPath"},
      {HiveRoot::LocalMachine, "SOFTWARE\\WOW6432Node\\Valve\\Steam", "InstallPath"},
      {HiveRoot::LocalMachine, "SOFTWARE\\Valve\\Steam", "InstallPath"},
  };
  std::vector<talvo::platform::SteamInstall> clients;
  if (places) clients = places->steamInstalls();
  std::vector<SteamDir> steamDirs;
  SeenFolders seenSteam;
  auto addSteam = [&](const std::string& path, const talvo::platform::SteamInstall* client) {
    if (seenSteam.first(path)) steamDirs.push_back({path, client});
  };
  auto keysOf = [&](talvo::platform::Registry& reg, const talvo::platform::SteamInstall* client) {
    for (const auto& s : kSteamKeys) {
      auto v = reg.value(s.root, s.key, s.value);
      if (v && !v->empty())
        addSteam(client ? client->onHost(cleanPath(*v)) : cleanPath(*v), client);
    }
  };
  // The hive first; then each client's own registry, its links and its
  // default folders.
  keysOf(registry, nullptr);
  for (const auto& client : clients) {
    keysOf(*client.registry, &client);
    for (const auto& folder : client.folders) addSteam(folder, &client);
  }

  // Library folders keep their case: this file system tells case apart, so
  // a lower-cased path would name a folder that is not there.
  std::vector<std::string> libraries;
  SeenFolders seenLibrary;
  auto addLibrary = [&](std::string dir) {
    if (seenLibrary.first(dir)) libraries.push_back(std::move(dir));
  };
  for (const auto& steam : steamDirs) {
    addLibrary(steam.path);
    std::string key, value;
    eachLine(joinPath(joinPath(steam.path, "steamapps"), "libraryfolders.vdf"), kMaxSteamLine,
             [&](const std::string& line) {
               if (!keyValueLine(line, key, value) || toLower(key) != "path") return;
               addLibrary(steam.onHost(cleanPath(replaceAll(value, "\\\\", "\\"))));
             });
  }

  std::vector<installCandidate> out;
  for (const auto& lib : libraries) {
    std::string apps = joinPath(lib, "steamapps");
    for (const auto& file : matchingFiles(apps, "appmanifest_", ".acf")) {
      std::optional<std::string> appid, name, installdir;
      std::string key, value;
      eachLine(joinPath(apps, file), kMaxSteamLine, [&](const std::string& line) {
        if (!keyValueLine(line, key, value)) return;
        std::string k = toLower(key);
        // The first value of a key wins.
        if (k == "appid" && !appid) appid = value;
        if (k == "name" && !name) name = value;
        if (k == "installdir" && !installdir) installdir = value;
      });
      if (!appid || appid->size() > 10 || !allDigits(*appid)) continue;
      if (!installdir || installdir->empty() ||
          installdir->find_first_of("\\/:") != std::string::npos)
        continue;
      out.push_back({name.value_or(""), joinPath(joinPath(apps, "common"), *installdir), "steam",
                     "steam://rungameid/" + *appid});
    }
  }
  if (librariesOut) *librariesOut = std::move(libraries);
  return out;
}

namespace {

// The candidates of the Epic Games launcher's manifests in dir; where
// returns the install folder on this machine (none: passed over).
template <class Where>
void epicManifests(const std::string& dir, Where&& where, std::vector<installCandidate>& out) {
  for (const auto& file : matchingFiles(dir, "", ".item")) {
    std::ifstream in(joinPath(dir, file), std::ios::binary);
    if (!in) continue;
    std::string text(kMaxEpicManifest + 1, '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    if (in.bad()) continue;
    text.resize(static_cast<size_t>(in.gcount()));
    if (text.size() > kMaxEpicManifest) continue;
    auto doc = json::parse(text);
    if (!doc) continue;
    std::string displayName, installLocation, appName, catalogNamespace, catalogItemId;
    bool ok = json::Fields(*doc)
                  .text("DisplayName", displayName)
                  .text("InstallLocation", installLocation)
                  .text("AppName", appName)
                  .text("CatalogNamespace", catalogNamespace)
                  .text("CatalogItemId", catalogItemId)
                  .ok();
    if (!ok || installLocation.empty()) continue;
    std::optional<std::string> location = where(installLocation);
    if (!location || location->empty()) continue;
    std::string link;
    if (epicId(catalogNamespace) && epicId(catalogItemId) && epicId(appName)) {
      link = "com.epicgames.launcher://apps/" + catalogNamespace + "%3A" + catalogItemId + "%3A" +
             appName + "?action=launch&silent=true";
    }
    out.push_back({displayName, *location, "epic", link});
  }
}

constexpr const char* kUninstallKeys[] = {
    "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall",
    "SOFTWARE\\WOW6432Node\\Microsoft\\Windows\\CurrentVersion\\Uninstall",
};

template <class Where>
void uninstallKeys(talvo::platform::Registry& registry, Where&& where,
                   std::vector<installCandidate>& out) {
  for (HiveRoot root : {HiveRoot::LocalMachine, HiveRoot::CurrentUser}) {
    for (const char* key : kUninstallKeys) {
      for (const auto& sub : registry.subkeys(root, key)) {
        std::string path = std::string(key) + "\\" + sub;
        std::string name = registry.value(root, path, "DisplayName").value_or("");
        std::string location = registry.value(root, path, "InstallLocation").value_or("");
        size_t start = location.find_first_not_of("\" ");
        location = start == std::string::npos
                       ? std::string()
                       : location.substr(start, location.find_last_not_of("\" ") - start + 1);
        if (name.empty() || location.empty()) continue;
        std::optional<std::string> dir = where(location);
        if (!dir || dir->empty()) continue;
        out.push_back({name, *dir, "registry", ""});
      }
    }
  }
}

std::optional<std::string> asWritten(const std::string& path) { return path; }

}  // namespace

std::vector<installCandidate> epicCandidates(const std::string& programData,
                                             const std::vector<std::string>& prefixes) {
  std::string dir = programData.empty() ? defaultProgramData() : programData;
  for (const char* part : {"Epic", "EpicGamesLauncher", "Data", "Manifests"})
    dir = joinPath(dir, part);
  std::vector<installCandidate> out;
  epicManifests(dir, asWritten, out);
  // A launcher installed into a prefix keeps its manifests in the prefix's
  // ProgramData, naming folders by the prefix's drives.
  for (const auto& prefix : prefixes) {
    auto manifests = talvo::platform::winePathOnHost(
        prefix, "C:\\ProgramData\\Epic\\EpicGamesLauncher\\Data\\Manifests");
    if (!manifests) continue;
    epicManifests(
        *manifests,
        [&](const std::string& p) { return talvo::platform::winePathOnHost(prefix, p); }, out);
  }
  return out;
}

std::vector<installCandidate> registryCandidates(talvo::platform::Registry& registry,
                                                 const std::vector<std::string>& prefixes) {
  std::vector<installCandidate> out;
  uninstallKeys(registry, asWritten, out);
  std::vector<std::string> keep(std::begin(kUninstallKeys), std::end(kUninstallKeys));
  for (const auto& prefix : prefixes) {
    auto wine = talvo::platform::wineRegistry(prefix, keep);
    uninstallKeys(
        *wine, [&](const std::string& p) { return talvo::platform::winePathOnHost(prefix, p); },
        out);
  }
  return out;
}

namespace {

// A file "x" that can be run, where the names hold "x.exe": the game's
// native build.
bool nativeBuild(const NameSet& names, const std::string& lower, const std::string& path) {
  if (lower.empty() || !names.count(lower + ".exe")) return false;
  std::error_code ec;
  fs::file_status st = fs::status(path, ec);
  if (ec || !fs::is_regular_file(st)) return false;
  using fs::perms;
  return (st.permissions() & (perms::owner_exec | perms::group_exec | perms::others_exec)) !=
         perms::none;
}

}  // namespace

std::optional<std::string> findExe(const std::string& dir, const NameSet& names) {
  std::string root = cleanPath(dir);
  std::error_code ec;
  if (!fs::is_directory(fs::status(root, ec))) return std::nullopt;

  size_t counted = 1;  // the install folder itself
  std::optional<std::string> found;
  bool stop = false;
  // Depth first, entries of each folder in name order; symbolic links are
  // not followed, so a link cannot lead the search out of the folder or
  // round in a loop.
  auto walk = [&](auto&& self, const std::string& folder, int depth) -> void {
    std::vector<std::pair<std::string, bool>> entries;  // name, is a folder
    std::error_code e;
    fs::directory_iterator it(folder, e);
    if (e) return;
    for (fs::directory_iterator end; it != end; it.increment(e)) {
      if (e) break;
      std::error_code se;
      fs::file_status st = it->symlink_status(se);
      if (se) continue;  // an entry that reports an error is passed over
      entries.emplace_back(it->path().filename().string(), fs::is_directory(st));
    }
    std::sort(entries.begin(), entries.end());
    for (const auto& [name, isDir] : entries) {
      if (stop) return;
      if (++counted > kMaxSearchEntries) {
        stop = true;
        return;
      }
      std::string path = joinPath(folder, name);
      if (isDir) {
        if (depth + 1 <= kMaxSearchDepth) self(self, path, depth + 1);
      } else if (std::string lower = toLower(name);
                 names.count(lower) || nativeBuild(names, lower, path)) {
        found = path;
        stop = true;
        return;
      }
    }
  };
  walk(walk, root, 0);
  return found;
}

std::string normalize(std::string_view name) {
  std::string lower = toLower(name);
  std::string out;
  for (size_t i = 0; i < lower.size();) {
    talvo::platform::Utf8Step st = talvo::platform::utf8StepAt(lower, i);
    if (st.cp >= 0) {
      int8_t type = u_charType(st.cp);
      bool letter = type == U_UPPERCASE_LETTER || type == U_LOWERCASE_LETTER ||
                    type == U_TITLECASE_LETTER || type == U_MODIFIER_LETTER ||
                    type == U_OTHER_LETTER;
      if (letter || type == U_DECIMAL_DIGIT_NUMBER) out.append(lower, i, st.len);
    }
    i += st.len;
  }
  return out;
}

bool namesMatch(std::string_view a, std::string_view b) {
  std::string x = normalize(a);
  std::string y = normalize(b);
  if (x.empty() || y.empty()) return false;
  if (x == y) return true;
  if (x.size() >= kMinContainedName && y.find(x) != std::string::npos) return true;
  if (y.size() >= kMinContainedName && x.find(y) != std::string::npos) return true;
  return false;
}

std::string cleanPath(std::string_view path) {
  if (path.empty()) return ".";
  bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  for (std::string_view part : talvo::platform::splitAt(path, "/")) {
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k) out += '/';
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

}  // namespace tunnel
