/*
 * Cleans and checks the zone names and the server address, and joins the PowerShell scripts that
 * write, remove and query the rule from fixed fragments. Names and addresses are put between
 * single quotes as they are, so they must have passed is_valid_zone and is_strict_ipv4 first. A
 * list from the service is taken whole or not at all.
 */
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

namespace ps_script = platform::ps_script;

// The rules with our tag, ready for what is done with them.
std::string tagged() { return std::string(ps_script::kTagged) + "'" + std::string(kRuleTag) + "'"; }

}  // namespace

bool is_strict_ipv4(std::string_view text) { return ps_script::isStrictIpv4(text); }

std::string trim_zone_dots(std::string_view text) {
  std::size_t begin = 0;
  std::size_t end = text.size();
  while (begin < end && text[begin] == '.') ++begin;
  while (end > begin && text[end - 1] == '.') --end;
  return std::string(text.substr(begin, end - begin));
}

bool is_valid_zone(std::string_view name) { return ps_script::isZone(name); }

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
  // Counts the entries before duplicates are removed, so a list over the limit is refused even if
  // it would shrink below it.
  if (list.size() > kMaxZones) return std::nullopt;
  std::vector<std::string> zones;
  zones.reserve(list.size());
  for (const auto& z : list) {
    // Cleaning comes before the check, which accepts lower case only: " .Example.COM. " becomes
    // "example.com". White space goes first, then the dots, so a space behind a leading dot stays
    // and fails the check.
    zones.push_back(http::lower_ascii(trim_zone_dots(trim_unicode(z.get<std::string>()))));
  }
  for (const auto& z : zones) {
    if (!is_valid_zone(z)) return std::nullopt;
  }
  // std::unique drops equal neighbours only, so the list must be sorted first.
  std::sort(zones.begin(), zones.end());
  zones.erase(std::unique(zones.begin(), zones.end()), zones.end());
  if (!add_script_fits(zones)) return std::nullopt;
  return zones;
}

std::string namespace_list(const std::vector<std::string>& zones) {
  std::string out;
  for (const auto& z : zones) {
    if (!out.empty()) out += ',';
    // In an NRPT rule the form with the leading dot covers the names below the zone and the bare
    // form covers the zone's own name. parse_query_output relies on there being two entries for
    // each zone.
    out += "'." + z + "','" + z + "'";
  }
  return out;
}

std::string remove_script() { return tagged() + std::string(ps_script::kRemoveTagged); }

std::string add_script(const std::vector<std::string>& zones, std::string_view server) {
  // Removing first makes a repeated connect replace the tagged rule instead of adding a second
  // one.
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
  // The extra 1 stands for the space after an argument and, for the last one, the closing NUL:
  // arguments of 14 and 10 characters count as 26.
  for (const auto& arg : powershell_command_line("powershell.exe", outer)) length += arg.size() + 1;
  return length <= kCommandLineLimit;
}

}  // namespace talvo::dns
