#include "src/dns/zones.h"

#include <algorithm>

#include "platform/powershell_scripts.h"
#include "src/dns/powershell.h"
#include "src/dns/text.h"
#include "src/http/ascii.h"

namespace talvo::dns {

namespace {

// The longest command line Windows accepts, its closing NUL included.
constexpr std::size_t kCommandLineLimit = 32767;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

namespace ps_script = platform::ps_script;

// The rules with our tag, ready for what is done with them.
std::string tagged() { return std::string(ps_script::kTagged) + "'" + std::string(kRuleTag) + "'"; }

}  // namespace

bool is_strict_ipv4(std::string_view text) {
  if (text.empty() || text.size() > 15) return false;
  int parts = 0;
  std::size_t i = 0;
  while (true) {
    const std::size_t start = i;
    int value = 0;
    while (i < text.size() && is_digit(text[i])) {
      value = value * 10 + (text[i] - '0');
      if (value > 255) return false;
      ++i;
    }
    const std::size_t len = i - start;
    if (len == 0 || len > 3) return false;
    if (len > 1 && text[start] == '0') return false;
    ++parts;
    if (i == text.size()) break;
    if (text[i] != '.' || parts == 4) return false;
    ++i;
  }
  return parts == 4;
}

std::string trim_zone_dots(std::string_view text) {
  std::size_t begin = 0;
  std::size_t end = text.size();
  while (begin < end && text[begin] == '.') ++begin;
  while (end > begin && text[end - 1] == '.') --end;
  return std::string(text.substr(begin, end - begin));
}

bool is_valid_zone(std::string_view name) {
  if (name.size() > 253 || name.find('.') == std::string_view::npos) return false;
  std::size_t start = 0;
  while (start <= name.size()) {
    std::size_t dot = name.find('.', start);
    if (dot == std::string_view::npos) dot = name.size();
    const std::string_view label = name.substr(start, dot - start);
    if (label.empty() || label.size() > 63) return false;
    if (label.front() == '-' || label.back() == '-') return false;
    for (char c : label) {
      if (!((c >= 'a' && c <= 'z') || is_digit(c) || c == '-')) return false;
    }
    start = dot + 1;
  }
  return true;
}

std::vector<std::string> builtin_zones() {
  return std::vector<std::string>(kBuiltinZones.begin(), kBuiltinZones.end());
}

std::optional<std::vector<std::string>> zones_from_reply(int status, const nlohmann::json& data) {
  if (status != 200) return std::nullopt;
  if (!data.is_object() || !data.contains("zones")) return std::nullopt;
  const nlohmann::json& list = data["zones"];
  if (!list.is_array() || list.empty()) return std::nullopt;
  for (const auto& z : list) {
    if (!z.is_string()) return std::nullopt;
  }
  if (list.size() > kMaxZones) return std::nullopt;
  std::vector<std::string> zones;
  zones.reserve(list.size());
  for (const auto& z : list) {
    zones.push_back(http::lower_ascii(trim_zone_dots(trim_unicode(z.get<std::string>()))));
  }
  for (const auto& z : zones) {
    if (!is_valid_zone(z)) return std::nullopt;
  }
  std::sort(zones.begin(), zones.end());
  zones.erase(std::unique(zones.begin(), zones.end()), zones.end());
  if (!add_script_fits(zones)) return std::nullopt;
  return zones;
}

std::string namespace_list(const std::vector<std::string>& zones) {
  std::string out;
  for (const auto& z : zones) {
    if (!out.empty()) out += ',';
    out += "'." + z + "','" + z + "'";
  }
  return out;
}

std::string remove_script() { return tagged() + std::string(ps_script::kRemoveTagged); }

std::string add_script(const std::vector<std::string>& zones, std::string_view server) {
  std::string s = remove_script() + "\n";
  s.append(ps_script::kAdd).append(namespace_list(zones)).append(ps_script::kAddServers);
  s.append("'").append(server).append("'").append(ps_script::kAddComment);
  s.append("'").append(kRuleTag).append("'").append(ps_script::kAddEnd);
  s.append("\n").append(ps_script::kClearCache);
  return s;
}

std::string off_script() { return remove_script() + "\n" + std::string(ps_script::kClearCache); }

std::string query_script() { return tagged() + std::string(ps_script::kQueryTagged); }

bool add_script_fits(const std::vector<std::string>& zones) {
  // The longest server text, so that any server fits once the zones do.
  const std::string outer =
      elevated_outer_script(elevated_inner_script(add_script(zones, "255.255.255.255")));
  std::size_t length = 0;
  for (const auto& arg : powershell_command_line("powershell.exe", outer)) length += arg.size() + 1;
  return length <= kCommandLineLimit;
}

}  // namespace talvo::dns
