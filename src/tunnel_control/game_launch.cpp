#include "src/tunnel_control/game_launch.h"

#include <sys/stat.h>

#include <filesystem>
#include <string_view>

namespace talvo::tunnel_control {

namespace {

constexpr std::string_view kSteamPrefix = "steam://rungameid/";
constexpr std::string_view kEpicPrefix = "com.epicgames.launcher://apps/";

bool ascii_digit(char c) { return c >= '0' && c <= '9'; }

bool epic_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || ascii_digit(c) || c == '.' ||
         c == '_' || c == '-' || c == '%' || c == '?' || c == '&' || c == '=';
}

// The text after the last full stop of the file name; none for a name
// whose only full stop is its first character.
std::string_view extension(std::string_view name) {
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {};
  return name.substr(dot + 1);
}

bool is_exe_extension(std::string_view ext) {
  return ext.size() == 3 && (ext[0] | 0x20) == 'e' && (ext[1] | 0x20) == 'x' &&
         (ext[2] | 0x20) == 'e';
}

}  // namespace

bool is_steam_link(const std::string& url) {
  if (!url.starts_with(kSteamPrefix)) return false;
  std::string_view rest = std::string_view(url).substr(kSteamPrefix.size());
  if (rest.empty() || rest.size() > 12) return false;
  for (char c : rest) {
    if (!ascii_digit(c)) return false;
  }
  return true;
}

bool is_epic_link(const std::string& url) {
  if (!url.starts_with(kEpicPrefix)) return false;
  std::string_view rest = std::string_view(url).substr(kEpicPrefix.size());
  if (rest.size() > 399) return false;
  for (char c : rest) {
    if (!epic_char(c)) return false;
  }
  return true;
}

std::optional<std::string> game_launch_blocking(const std::optional<std::string>& url,
                                                const std::optional<std::string>& exe,
                                                const ControlPlatform& platform) {
  if (!platform.processes) return "launch_failed";
  if (url && !url->empty()) {
    if (!is_steam_link(*url) && !is_epic_link(*url)) return "bad_url";
    // The link is one argument of the handler; both forms hold no blank, no
    // quote and no leading dash.
    auto started = platform.processes->launch({platform.url_opener, *url});
    if (!started.ok()) return "launch_failed";
    return std::nullopt;
  }
  if (!exe) return "launch_failed";
  std::filesystem::path path(*exe);
  if (!is_exe_extension(extension(path.filename().string()))) return "launch_failed";
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return "launch_failed";
  // The working folder is the executable's own; a relative path is taken
  // from ours first, so that its folder is never empty.
  std::error_code ec;
  std::filesystem::path absolute = std::filesystem::absolute(path, ec);
  if (ec) return "launch_failed";
  platform::ProcessOptions options;
  options.cwd = absolute.parent_path().string();
  auto started = platform.processes->launch({absolute.string()}, options);
  if (!started.ok()) return "launch_failed";
  return std::nullopt;
}

}  // namespace talvo::tunnel_control
