#include "platform/computer_name.h"

#include <unistd.h>

#include <climits>
#include <string_view>

#include "platform/file_system.h"
#include "platform/text_split.h"

namespace talvo::platform {

namespace {

// These files hold a line or a few; anything larger is not one of them.
constexpr std::size_t kMaxNameFile = 64 * 1024;

// A value of an environment-like file (machine-info, os-release): bare, or
// in double quotes (where a backslash escapes $ ` " \ and a newline) or in
// single quotes.
std::string unquote(std::string_view v) {
  std::string out;
  size_t i = 0;
  while (i < v.size()) {
    char c = v[i++];
    if (c == '\'') {
      while (i < v.size() && v[i] != '\'') out += v[i++];
      ++i;
    } else if (c == '"') {
      while (i < v.size() && v[i] != '"') {
        if (v[i] == '\\' && i + 1 < v.size() &&
            std::string_view("$`\"\\\n").find(v[i + 1]) != std::string_view::npos) {
          ++i;
        }
        out += v[i++];
      }
      ++i;
    } else if (c == '\\' && i < v.size()) {
      out += v[i++];
    } else {
      out += c;
    }
  }
  return out;
}

std::vector<std::string_view> lines(std::string_view text) {
  std::vector<std::string_view> out = splitAt(text, "\n");
  for (std::string_view& line : out) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  }
  return out;
}

bool blank(char c) { return c == ' ' || c == '\t'; }

std::optional<std::string> prettyName(const std::string& path) {
  auto text = readFile(path, ReadLimits{kMaxNameFile, false});
  if (!text) return std::nullopt;
  std::optional<std::string> name;
  for (std::string_view line : lines(*text)) {
    while (!line.empty() && blank(line.front())) line.remove_prefix(1);
    constexpr std::string_view kKey = "PRETTY_HOSTNAME=";
    if (!line.starts_with(kKey)) continue;
    name = unquote(line.substr(kKey.size()));  // the last assignment counts
  }
  return name;
}

// hostname(5): one line; comments and blanks around the name do not count.
std::optional<std::string> staticName(const std::string& path) {
  auto text = readFile(path, ReadLimits{kMaxNameFile, false});
  if (!text) return std::nullopt;
  for (std::string_view line : lines(*text)) {
    while (!line.empty() && blank(line.front())) line.remove_prefix(1);
    while (!line.empty() && blank(line.back())) line.remove_suffix(1);
    if (line.empty() || line.front() == '#') continue;
    return std::string(line);
  }
  return std::nullopt;
}

std::optional<std::string> kernelName() {
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return std::nullopt;
  return std::string(buf);
}

}  // namespace

std::optional<std::string> computerName(const ComputerNameSources& sources) {
  if (auto p = prettyName(sources.machineInfo); p && !p->empty()) return p;
  if (auto s = staticName(sources.hostnameFile); s && !s->empty()) return s;
  if (sources.kernel) {
    if (auto k = sources.kernel(); k && !k->empty()) return k;
  }
  return std::nullopt;
}

std::optional<std::string> computerName() {
  ComputerNameSources sources;
  sources.kernel = kernelName;
  return computerName(sources);
}

}  // namespace talvo::platform
