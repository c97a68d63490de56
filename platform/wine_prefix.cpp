#include "platform/wine_prefix.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>

#include "platform/file_system.h"
#include "platform/key_tree.h"
#include "platform/text_split.h"
#include "platform/utf8.h"

namespace talvo::platform {

namespace {

constexpr std::string_view kHeader = "WINE REGISTRY Version 2";
constexpr size_t kMaxKeyDepth = 64;

// Text written as UTF-16 units (wine's \x escapes name units, not code
// points); a unit left without its pair becomes U+FFFD.
class Utf16Text {
 public:
  explicit Utf16Text(std::string& out) : out_(out) {}
  ~Utf16Text() { flush(); }
  void unit(uint32_t u) {
    if (u >= 0xDC00 && u <= 0xDFFF && high_) {
      appendUtf8(out_, 0x10000 + ((high_ - 0xD800) << 10) + (u - 0xDC00));
      high_ = 0;
      return;
    }
    flush();
    if (u >= 0xD800 && u <= 0xDBFF) {
      high_ = u;
    } else {
      appendUtf8(out_, u >= 0xDC00 && u <= 0xDFFF ? 0xFFFD : u);
    }
  }
  void byte(char c) {
    flush();
    out_ += c;
  }
  void flush() {
    if (high_) appendUtf8(out_, 0xFFFD);
    high_ = 0;
  }

 private:
  std::string& out_;
  uint32_t high_ = 0;
};

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads an escaped text of wine's from s[i] up to the unescaped close
// character; gives the position after it, or npos when the line ends first.
// Escapes: \\ \" \a \b \e \f \n \r \t \v, \x and up to four hexadecimal
// digits (one UTF-16 unit), \ and up to three octal digits; a backslash
// before anything else stands for that character.
size_t unescape(std::string_view s, size_t i, char close, std::string& out) {
  out.clear();
  Utf16Text text(out);
  while (i < s.size()) {
    char c = s[i++];
    if (c == close) return i;
    if (c != '\\') {
      if (static_cast<unsigned char>(c) < 0x80) {
        text.unit(static_cast<unsigned char>(c));
      } else {
        text.byte(c);  // raw UTF-8 bytes are kept as they are
      }
      continue;
    }
    if (i >= s.size()) break;
    c = s[i++];
    switch (c) {
      case 'a':
        text.unit('\a');
        break;
      case 'b':
        text.unit('\b');
        break;
      case 'e':
        text.unit(0x1B);
        break;
      case 'f':
        text.unit('\f');
        break;
      case 'n':
        text.unit('\n');
        break;
      case 'r':
        text.unit('\r');
        break;
      case 't':
        text.unit('\t');
        break;
      case 'v':
        text.unit('\v');
        break;
      case 'x': {
        uint32_t u = 0;
        int n = 0;
        while (n < 4 && i < s.size() && hexDigit(s[i]) >= 0) u = u * 16 + hexDigit(s[i++]), ++n;
        if (n == 0) {
          text.unit('x');
        } else {
          text.unit(u);
        }
        break;
      }
      default:
        if (c >= '0' && c <= '7') {
          uint32_t u = c - '0';
          for (int n = 1; n < 3 && i < s.size() && s[i] >= '0' && s[i] <= '7'; ++n)
            u = u * 8 + (s[i++] - '0');
          text.unit(u);
        } else if (static_cast<unsigned char>(c) < 0x80) {
          text.unit(static_cast<unsigned char>(c));
        } else {
          text.byte(c);
        }
    }
  }
  return std::string_view::npos;
}

// "aa,bb,\  cc" as bytes; none when a pair is not hexadecimal.
std::optional<std::string> hexBytes(std::string_view s) {
  std::string bytes;
  size_t i = 0;
  while (i < s.size()) {
    char c = s[i];
    if (c == ',' || c == ' ' || c == '\t' || c == '\\') {
      ++i;
      continue;
    }
    if (i + 1 >= s.size() || hexDigit(s[i]) < 0 || hexDigit(s[i + 1]) < 0) return std::nullopt;
    bytes += static_cast<char>(hexDigit(s[i]) * 16 + hexDigit(s[i + 1]));
    i += 2;
  }
  return bytes;
}

// What follows the '=' of a value line: the value (none inside when it is
// not a string), or none when it does not parse.
std::optional<std::optional<std::string>> valueData(std::string_view d) {
  using Value = std::optional<std::string>;
  std::string text;
  if (d.starts_with("\"")) {
    if (unescape(d, 1, '"', text) == std::string_view::npos) return std::nullopt;
    return Value(std::move(text));
  }
  if (d.starts_with("str(")) {
    size_t close = d.find("):\"");
    if (close == std::string_view::npos) return std::nullopt;
    if (unescape(d, close + 3, '"', text) == std::string_view::npos) return std::nullopt;
    std::string_view type = d.substr(4, close - 4);
    // REG_SZ and REG_EXPAND_SZ are strings (the latter unexpanded).
    if (type == "1" || type == "2") return Value(std::move(text));
    return Value();
  }
  if (d.starts_with("hex(1):") || d.starts_with("hex(2):")) {
    auto bytes = hexBytes(d.substr(7));
    if (!bytes) return std::nullopt;
    std::string out;
    {
      Utf16Text utf(out);
      for (size_t k = 0; k + 1 < bytes->size(); k += 2) {
        uint32_t u = static_cast<unsigned char>((*bytes)[k]) |
                     (static_cast<unsigned char>((*bytes)[k + 1]) << 8);
        if (u == 0) break;  // the terminating NUL, and anything after it
        utf.unit(u);
      }
    }
    return Value(std::move(out));
  }
  if (d.starts_with("hex") || d.starts_with("dword:")) return Value();
  return std::nullopt;
}

bool isKept(const std::vector<std::string>& parts,
            const std::vector<std::vector<std::string>>& keep) {
  for (const auto& k : keep) {
    if (k.size() > parts.size()) continue;
    bool prefix = true;
    for (size_t i = 0; prefix && i < k.size(); ++i) prefix = foldKeyName(parts[i]) == k[i];
    if (prefix) return true;
  }
  return false;
}

std::string_view lineAt(std::string_view text, size_t& pos) {
  size_t end = text.find('\n', pos);
  if (end == std::string_view::npos) end = text.size();
  std::string_view line = text.substr(pos, end - pos);
  pos = end + 1;
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

std::vector<std::vector<std::string>> foldedKeep(const std::vector<std::string>& keep) {
  std::vector<std::vector<std::string>> out;
  for (const auto& k : keep) {
    std::vector<std::string> parts;
    for (const auto& p : keyPathParts(k)) parts.push_back(foldKeyName(p));
    out.push_back(std::move(parts));
  }
  return out;
}

KeyNode parseRegistry(std::string_view text, const std::vector<std::vector<std::string>>& keep) {
  KeyNode root;
  size_t pos = 0;
  std::string_view first = lineAt(text, pos);
  while (!first.empty() && (first.back() == ' ' || first.back() == '\t')) first.remove_suffix(1);
  if (first != kHeader) return root;
  KeyNode* key = nullptr;
  std::string name;
  while (pos < text.size()) {
    std::string_view line = lineAt(text, pos);
    if (line.empty() || line[0] == ';' || line[0] == '#') continue;
    if (line[0] == '[') {
      // "[Software\\Valve\\Steam] 1700000000": the name, escaped, then the
      // time of the last change.
      key = nullptr;
      if (unescape(line, 1, ']', name) == std::string_view::npos) continue;
      std::vector<std::string> parts = keyPathParts(name);
      if (parts.empty() || parts.size() > kMaxKeyDepth || !isKept(parts, keep)) continue;
      key = &makeKey(root, parts);
      continue;
    }
    if (!key) continue;
    size_t eq;
    if (line.starts_with("@=")) {
      name.clear();
      eq = 1;
    } else if (line[0] == '"') {
      size_t end = unescape(line, 1, '"', name);
      if (end == std::string_view::npos || end >= line.size() || line[end] != '=') continue;
      eq = end;
    } else {
      continue;
    }
    std::string data(line.substr(eq + 1));
    // Long binary data goes on over lines that end in a backslash.
    while (data.starts_with("hex") && !data.empty() && data.back() == '\\' && pos < text.size()) {
      std::string_view next = lineAt(text, pos);
      while (!next.empty() && (next[0] == ' ' || next[0] == '\t')) next.remove_prefix(1);
      data.pop_back();
      data += next;
    }
    if (auto v = valueData(data)) key->values[foldKeyName(name)] = std::move(*v);
  }
  return root;
}

KeyNode readRegistryFile(const std::string& path,
                         const std::vector<std::vector<std::string>>& keep) {
  auto text = readFile(path, ReadLimits{kMaxWineRegistryFile, false});
  if (!text) return KeyNode{};
  return parseRegistry(*text, keep);
}

std::string asciiLower(std::string_view s) { return foldKeyName(s); }

bool lexists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// The entry of folder whose name equals name without regard to ASCII case;
// none when there is none among the first entries looked at.
std::optional<std::string> entryNoCase(const std::string& folder, const std::string& name) {
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return std::nullopt;
  std::string want = asciiLower(name);
  std::optional<std::string> found;
  size_t seen = 0;
  while (dirent* d = ::readdir(dir)) {
    if (++seen > kMaxFolderEntries) break;
    if (asciiLower(d->d_name) == want) {
      found = d->d_name;
      break;
    }
  }
  ::closedir(dir);
  return found;
}

std::string joined(const std::string& dir, std::string_view name) {
  std::string out = dir;
  if (out.empty() || out.back() != '/') out += '/';
  out += name;
  return out;
}

}  // namespace

std::unique_ptr<Registry> wineRegistry(const std::string& prefix,
                                       const std::vector<std::string>& keep) {
  auto folded = foldedKeep(keep);
  return std::make_unique<KeyTreeRegistry>(readRegistryFile(joined(prefix, "system.reg"), folded),
                                           readRegistryFile(joined(prefix, "user.reg"), folded));
}

std::unique_ptr<Registry> wineRegistryText(std::string_view text,
                                           const std::vector<std::string>& keep) {
  auto folded = foldedKeep(keep);
  return std::make_unique<KeyTreeRegistry>(parseRegistry(text, folded),
                                           parseRegistry(text, folded));
}

std::optional<std::string> winePathOnHost(const std::string& prefix, std::string_view path) {
  if (path.starts_with("\\\\?\\")) path.remove_prefix(4);
  if (path.size() < 2 || path[1] != ':') return std::nullopt;
  char letter = path[0];
  if (letter >= 'A' && letter <= 'Z') letter = static_cast<char>(letter - 'A' + 'a');
  if (letter < 'a' || letter > 'z') return std::nullopt;
  std::string_view rest = path.substr(2);
  if (!rest.empty() && rest[0] != '\\' && rest[0] != '/') return std::nullopt;

  const std::string devices = joined(prefix, "dosdevices");
  const std::string drive = joined(devices, std::string(1, letter) + ":");
  std::string base;
  char target[4096];
  ssize_t n = ::readlink(drive.c_str(), target, sizeof target);
  if (n > 0 && static_cast<size_t>(n) < sizeof target) {
    std::string t(target, static_cast<size_t>(n));
    base = t[0] == '/' ? t : joined(devices, t);
  } else if (lexists(drive)) {
    base = drive;
  } else if (letter == 'c') {
    base = joined(prefix, "drive_c");
  } else {
    return std::nullopt;
  }

  base = std::filesystem::path(base).lexically_normal().string();
  if (base.size() > 1 && base.back() == '/') base.pop_back();

  // The rest, part by part, as wine finds it: the spelling on disk where
  // it differs only in case; ".." never climbs above the drive.
  std::vector<std::string> parts;
  for (std::string_view part : splitAt(rest, "\\/")) {
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.emplace_back(part);
  }
  std::string out = base;
  bool matching = true;
  for (const auto& part : parts) {
    std::string exact = joined(out, part);
    if (matching && !lexists(exact)) {
      if (auto other = entryNoCase(out, part)) {
        out = joined(out, *other);
        continue;
      }
      matching = false;  // nothing below a missing folder can match
    }
    out = exact;
  }
  return out;
}

bool isWinePrefix(const std::string& folder) {
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  for (const char* name : {"system.reg", "user.reg", "drive_c"}) {
    if (::stat(joined(folder, name).c_str(), &st) == 0) return true;
  }
  return false;
}

}  // namespace talvo::platform
