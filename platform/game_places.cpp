/*
 * Finds a user's Steam clients and wine prefixes by looking at the file system afresh on each
 * call. Steam's registry text is parsed into a key tree, whose HKLM and HKCU branches become a
 * registry, while links and default paths become the client's folders. Prefix candidates from
 * every source pass through one collector, which resolves links, drops what is not a prefix and
 * enforces the limit. What cannot be read or parsed yields fewer results, not an error. The
 * options are settled in the constructor and not changed afterwards.
 */
#include "platform/game_places.h"

#include <dirent.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <set>

#include "platform/file_system.h"
#include "platform/key_tree.h"
#include "platform/text_split.h"
#include "platform/wine_prefix.h"

namespace talvo::platform {

namespace {

// block() calls itself for each nested brace, so this bounds the stack use. With the root at 0, 64
// nested blocks are read and a 65th makes the whole text malformed.
constexpr size_t kMaxVdfDepth = 64;

std::string joined(const std::string& dir, std::string_view name) {
  std::string out = dir;
  if (out.empty() || out.back() != '/') out += '/';
  out += name;
  return out;
}

bool lexists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// The path without links when it is a folder; none otherwise (a link loop
// included: the system refuses to resolve it).
std::optional<std::string> realFolder(const std::string& path) {
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) == nullptr) return std::nullopt;
  struct stat st {};
  if (::stat(buf, &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  return std::string(buf);
}

// The names of a folder's entries (at most kMaxFolderEntries looked at),
// in name order; "." and ".." left out.
std::vector<std::string> folderNames(const std::string& folder) {
  std::vector<std::string> names;
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return names;
  size_t seen = 0;
  while (dirent* d = ::readdir(dir)) {
    // The limit counts "." and ".." too and applies in readdir's order, before sorting, so which
    // names an oversized folder yields does not follow from their spelling.
    if (++seen > kMaxFolderEntries) break;
    std::string_view n = d->d_name;
    if (n == "." || n == "..") continue;
    names.emplace_back(n);
  }
  ::closedir(dir);
  std::sort(names.begin(), names.end());
  return names;
}

// ---- Steam's KeyValues text ----

class VdfReader {
 public:
  explicit VdfReader(std::string_view s) : s_(s) {}

  // The whole text as keys below root; false when malformed or cut short.
  bool read(KeyNode& root) { return block(root, 0) && atEnd(); }

 private:
  enum class Tok { End, Open, Close, Text, Bad };

  void skip() {
    for (;;) {
      while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\r' ||
                                s_[i_] == '\n' || s_[i_] == '\f' || s_[i_] == '\v'))
        ++i_;
      if (s_.substr(i_).starts_with("//")) {
        while (i_ < s_.size() && s_[i_] != '\n') ++i_;
        continue;
      }
      return;
    }
  }

  Tok next(std::string& text) {
    skip();
    if (i_ >= s_.size()) return Tok::End;
    char c = s_[i_];
    if (c == '{') return ++i_, Tok::Open;
    if (c == '}') return ++i_, Tok::Close;
    text.clear();
    if (c == '"') {
      ++i_;
      while (i_ < s_.size()) {
        char d = s_[i_++];
        if (d == '"') return Tok::Text;
        if (d == '\\' && i_ < s_.size()) {
          char e = s_[i_++];
          switch (e) {
            case '\\':
              text += '\\';
              break;
            case '"':
              text += '"';
              break;
            case 'n':
              text += '\n';
              break;
            case 't':
              text += '\t';
              break;
            // An unknown escape keeps its backslash: \G stays as those two characters, while \\G
            // becomes \G.
            default:
              text += '\\', text += e;
          }
          continue;
        }
        text += d;
      }
      return Tok::Bad;  // the file ends inside a quoted text
    }
    // A bare token takes at least one character, since c is neither blank, quote nor brace, so the
    // reader moves on. A // inside it is plain text, because comments are recognised only between
    // tokens.
    while (i_ < s_.size() && s_[i_] != '"' && s_[i_] != '{' && s_[i_] != '}' && s_[i_] != ' ' &&
           s_[i_] != '\t' && s_[i_] != '\r' && s_[i_] != '\n')
      text += s_[i_++];
    return Tok::Text;
  }

  // A conditional such as [$WIN32] after a value or a key's name.
  void skipCondition() {
    // The condition is passed over without being evaluated, so the entry counts whatever it says.
    // Without a ] on the same line the position goes back, and the [ is read as the start of a
    // bare token.
    size_t save = i_;
    skip();
    if (i_ < s_.size() && s_[i_] == '[') {
      size_t close = s_.find(']', i_);
      if (close != std::string_view::npos && s_.substr(i_, close - i_).find('\n') == npos) {
        i_ = close + 1;
        return;
      }
    }
    i_ = save;
  }

  // Keys and values up to the closing brace (depth > 0) or the end.
  bool block(KeyNode& key, size_t depth) {
    std::string name, value;
    for (;;) {
      Tok t = next(name);
      // The end is right only at the top level and a closing brace only inside a block, so both a
      // cut-short text and a stray brace fail.
      if (t == Tok::End) return depth == 0;
      if (t == Tok::Close) return depth > 0;
      if (t != Tok::Text) return false;
      skipCondition();
      Tok v = next(value);
      if (v == Tok::Open) {
        if (depth + 1 > kMaxVdfDepth) return false;
        if (!block(makeKey(key, {name}), depth + 1)) return false;
      } else if (v == Tok::Text) {
        skipCondition();
        // Names are folded, so a repeat in another ASCII case replaces the earlier value.
        key.values[foldKeyName(name)] = value;
      } else {
        return false;
      }
    }
  }

  bool atEnd() {
    skip();
    return i_ >= s_.size();
  }

  static constexpr size_t npos = std::string_view::npos;
  std::string_view s_;
  size_t i_ = 0;
};

std::unique_ptr<Registry> steamRegistryFile(const std::string& path) {
  auto text = readFile(path, ReadLimits{kMaxPlacesFile, false});
  if (!text) return steamRegistryText("");
  return steamRegistryText(*text);
}

// ---- Lutris's configuration ----

// The value of the first line "<indent>name: value" of a small YAML file,
// quotes taken off; empty when there is none.
std::string yamlValue(const std::string& path, std::string_view name) {
  auto text = readFile(path, ReadLimits{kMaxPlacesFile, false});
  if (!text) return "";
  for (std::string_view line : splitAt(*text, "\n")) {
    while (!line.empty() && (line[0] == ' ' || line[0] == '\t')) line.remove_prefix(1);
    // The character right after the name must be the colon, so looking for "prefix" passes over
    // "prefix_dir: x". Indentation is ignored, so a match at any nesting level counts.
    if (!line.starts_with(name) || line.substr(name.size()).rfind(':', 0) != 0) continue;
    line.remove_prefix(name.size() + 1);
    while (!line.empty() && (line[0] == ' ' || line[0] == '\t')) line.remove_prefix(1);
    while (!line.empty() && (line.back() == ' ' || line.back() == '\r' || line.back() == '\t'))
      line.remove_suffix(1);
    // Quotes come off only as a matching pair, and after the trailing blanks are gone: "/mnt/a"
    // followed by a space and a carriage return gives /mnt/a.
    if (line.size() >= 2 && (line[0] == '"' || line[0] == '\'') && line.back() == line[0])
      line = line.substr(1, line.size() - 2);
    return std::string(line);
  }
  return "";
}

class UserGamePlaces : public GamePlaces {
 public:
  explicit UserGamePlaces(GamePlacesOptions o) : o_(std::move(o)) {
    // Relative values do not count, as the base directory rules say.
    if (o_.configHome.empty() || o_.configHome[0] != '/')
      o_.configHome = joined(o_.home, ".config");
    if (o_.dataHome.empty() || o_.dataHome[0] != '/') o_.dataHome = joined(o_.home, ".local/share");
  }

  // With a home folder set, the result holds two installs even when neither client is present; one
  // without any of its folders has an empty folder list.
  std::vector<SteamInstall> steamInstalls() override {
    std::vector<SteamInstall> out;
    if (o_.home.empty()) return out;
    SteamInstall native;
    native.registry = steamRegistryFile(joined(o_.home, ".steam/registry.vdf"));
    for (const std::string& p :
         {joined(o_.home, ".steam/steam"), joined(o_.home, ".steam/root"),
          joined(o_.dataHome, "Steam"), joined(o_.home, ".local/share/Steam"),
          joined(o_.home, ".steam/debian-installation")})
      addFolder(native, p);
    out.push_back(std::move(native));

    // Flathub's client: its home inside the sandbox is the user's home as
    // written, kept in its application folder here.
    SteamInstall flatpak;
    flatpak.sandboxHome = o_.home;
    flatpak.hostHome = joined(o_.home, kFlatpakSteam);
    flatpak.registry = steamRegistryFile(joined(flatpak.hostHome, ".steam/registry.vdf"));
    for (const std::string& p :
         {joined(flatpak.hostHome, ".steam/steam"), joined(flatpak.hostHome, ".steam/root"),
          joined(flatpak.hostHome, ".local/share/Steam"), joined(flatpak.hostHome, "data/Steam")})
      addFolder(flatpak, p);
    out.push_back(std::move(flatpak));
    return out;
  }

  std::vector<std::string> winePrefixes(const std::vector<std::string>& libraries) override {
    Prefixes found;
    // The order is also the priority: once the limit is reached, later sources add nothing, so
    // Proton's prefixes are the first to be left out.
    if (!o_.winePrefix.empty()) found.add(o_.winePrefix);
    if (!o_.home.empty()) {
      found.add(joined(o_.home, ".wine"));
      lutris(found);
      for (const std::string& bottles :
           {joined(o_.dataHome, "bottles/bottles"),
            joined(o_.home, ".var/app/com.usebottles.bottles/data/bottles/bottles")}) {
        for (const auto& name : folderNames(bottles)) found.add(joined(bottles, name));
      }
    }
    for (const auto& lib : libraries) {
      std::string compat = joined(lib, "steamapps/compatdata");
      for (const auto& id : folderNames(compat)) {
        // Only all-digit names count as app ids; for 123 the candidate is
        // steamapps/compatdata/123/pfx.
        if (id.find_first_not_of("0123456789") != std::string::npos) continue;
        found.add(joined(joined(compat, id), "pfx"));
      }
    }
    return std::move(found.list);
  }

 private:
  struct Prefixes {
    std::vector<std::string> list;
    std::set<std::string> seen;
    // The real path is the identity, so two links to one prefix give one entry. A path enters seen
    // only after it proved to be a prefix, and only accepted ones use up the limit.
    void add(const std::string& path) {
      if (list.size() >= kMaxWinePrefixes) return;
      auto real = realFolder(path);
      if (!real || !isWinePrefix(*real) || !seen.insert(*real).second) return;
      list.push_back(*real);
    }
  };

  // A folder named by a link (whose target the client may have written as
  // its sandbox sees it) or a folder itself, once.
  static void addFolder(SteamInstall& install, const std::string& path) {
    // One link step is read by hand, because an absolute target may hold only inside the sandbox:
    // /home/u/.local/share/Steam becomes the same path below hostHome if that exists. realFolder
    // then resolves the rest. If path is itself a folder, readlink fails and path is used as it
    // is.
    std::string target = path;
    char buf[PATH_MAX];
    ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
    // readlink neither ends the text with a NUL nor reports truncation, so a result that fills the
    // buffer is not used.
    if (n > 0 && static_cast<size_t>(n) < sizeof buf) {
      std::string t(buf, static_cast<size_t>(n));
      target = t[0] == '/' ? install.onHost(t) : joined(path.substr(0, path.rfind('/')), t);
    }
    auto real = realFolder(target);
    if (!real) return;
    if (std::find(install.folders.begin(), install.folders.end(), *real) == install.folders.end())
      install.folders.push_back(*real);
  }

  // Lutris keeps a game's prefix in its games folder (~/Games/<slug> unless
  // its system configuration names another), and each game's configuration
  // may name a prefix elsewhere. Older releases keep the configuration in
  // the configuration folder, newer ones in the data folder.
  void lutris(Prefixes& found) {
    std::vector<std::string> roots = {joined(o_.configHome, "lutris"),
                                      joined(o_.dataHome, "lutris")};
    std::vector<std::string> gameFolders;
    for (const auto& root : roots) {
      std::string path = yamlValue(joined(root, "system.yml"), "game_path");
      if (path.starts_with("~/")) path = joined(o_.home, path.substr(2));
      if (!path.empty() && path[0] == '/') gameFolders.push_back(path);
    }
    gameFolders.push_back(joined(o_.home, "Games"));
    for (const auto& folder : gameFolders) {
      for (const auto& name : folderNames(folder)) found.add(joined(folder, name));
    }
    for (const auto& root : roots) {
      std::string games = joined(root, "games");
      for (const auto& name : folderNames(games)) {
        if (!name.ends_with(".yml")) continue;
        std::string prefix = yamlValue(joined(games, name), "prefix");
        if (prefix.starts_with("~/")) prefix = joined(o_.home, prefix.substr(2));
        if (!prefix.empty() && prefix[0] == '/') found.add(prefix);
      }
    }
  }

  GamePlacesOptions o_;
};

std::string environment(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

}  // namespace

std::string SteamInstall::onHost(std::string_view path) const {
  if (sandboxHome.empty()) return std::string(path);
  std::string_view home = sandboxHome;
  while (home.size() > 1 && home.back() == '/') home.remove_suffix(1);
  // The character after the home must be a slash: with home /home/u, /home/u/x maps to hostHome/x,
  // while /home/u2/x is left alone.
  if (path == home ||
      (path.starts_with(home) && path.size() > home.size() && path[home.size()] == '/')) {
    std::string mapped = hostHome + std::string(path.substr(home.size()));
    // The mapping is used only if something is there, so a path the sandbox shares unchanged with
    // the host stays as written.
    if (lexists(mapped)) return mapped;
  }
  return std::string(path);
}

std::unique_ptr<Registry> steamRegistryText(std::string_view text) {
  KeyNode doc;
  // A failed read may already have filled part of doc; it is replaced so that no half-read keys
  // show.
  if (!VdfReader(text).read(doc)) doc = KeyNode{};
  KeyNode machine, user;
  if (const KeyNode* r = findKey(doc, "Registry")) {
    if (const KeyNode* k = findKey(*r, "HKLM")) machine = *k;
    if (const KeyNode* k = findKey(*r, "HKCU")) user = *k;
  }
  return std::make_unique<KeyTreeRegistry>(std::move(machine), std::move(user));
}

std::unique_ptr<GamePlaces> gamePlaces(GamePlacesOptions options) {
  return std::make_unique<UserGamePlaces>(std::move(options));
}

GamePlaces& systemGamePlaces() {
  // The language runs this initializer once, even with several threads calling. The variables are
  // read then, and later changes to them are not seen.
  static std::unique_ptr<GamePlaces> places = [] {
    GamePlacesOptions o;
    o.home = environment("HOME");
    if (o.home.empty()) {
      if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) o.home = pw->pw_dir;
    }
    o.winePrefix = environment("WINEPREFIX");
    o.configHome = environment("XDG_CONFIG_HOME");
    o.dataHome = environment("XDG_DATA_HOME");
    return gamePlaces(std::move(o));
  }();
  return *places;
}

}  // namespace talvo::platform
