/*
 * Decides whether a parsed script may run with root rights, answering with a reason when it may
 * not and with nothing when it may. The kind of script picks the check: statement lists are
 * matched by shape and then by value, a service removal by its tag, a launch by program file and
 * verb. The checks share no state and leave the script as it was; main calls them after parsing
 * and before any of it runs.
 */
#include "tools/powershell/elevated.h"

#include <filesystem>
#include <system_error>

#include "platform/powershell_scripts.h"

namespace talvo::powershell {
namespace {

namespace ps_script = talvo::platform::ps_script;

// The tag must match byte for byte, although the removal later matches rule comments without
// regard to case.
std::optional<std::string> removal_refusal(const std::string& tag) {
  if (tag != ps_script::kRuleTag) return "the removal names the tag '" + tag + "', not talvo's";
  return std::nullopt;
}

std::optional<std::string> add_refusal(const AddRule& add) {
  if (add.comment != ps_script::kRuleTag)
    return "the rule's comment '" + add.comment + "' is not talvo's tag";
  // The count is checked first because an empty list would pass the loop below without a single
  // test.
  if (add.namespaces.empty() || add.namespaces.size() > 2 * ps_script::kMaxRuleZones)
    return "the rule has " + std::to_string(add.namespaces.size()) + " namespaces";
  for (const auto& ns : add.namespaces) {
    if (!ps_script::isNamespace(ns)) return "the namespace '" + ns + "' is not a DNS name";
  }
  if (!ps_script::isStrictIpv4(add.server))
    return "the name server '" + add.server + "' is not an IPv4 address";
  return std::nullopt;
}

std::optional<std::string> inner_refusal(const Inner& inner) {
  const auto& st = inner.statements;
  // The off script: remove, clear. The add script: remove, add, clear.
  const bool off = st.size() == 2 && std::holds_alternative<RemoveRules>(st[0]) &&
                   std::holds_alternative<ClearCache>(st[1]);
  const bool add = st.size() == 3 && std::holds_alternative<RemoveRules>(st[0]) &&
                   std::holds_alternative<AddRule>(st[1]) &&
                   std::holds_alternative<ClearCache>(st[2]);
  if (!off && !add) return std::string("the statements are not those of the add or off script");
  // Both accepted shapes start with RemoveRules, and st[1] is an AddRule only when add holds, so
  // neither std::get can throw.
  if (auto why = removal_refusal(std::get<RemoveRules>(st[0]).tag)) return why;
  if (add) return add_refusal(std::get<AddRule>(st[1]));
  return std::nullopt;
}

std::optional<std::string> launch_refusal(const Launch& launch, const std::string& service) {
  std::error_code ec;
  // Compares the files themselves, not their spelling, so another path to the same file passes. A
  // missing file sets ec and is refused.
  if (service.empty() || !std::filesystem::equivalent(launch.program, service, ec) || ec)
    return "'" + launch.program + "' is not the tunnel service beside this program (" + service +
           ")";
  // The argument text as the service will see it; the SID goes between.
  const std::vector<std::string> args =
      split_windows_arguments(launch.prefix + "S" + launch.suffix);
  // A prefix "run" with no blank after it would split as "runS" and be refused.
  if (args.empty() || args[0] != "run")
    return std::string("the tunnel service is started for another verb than run");
  return std::nullopt;
}

}  // namespace

std::optional<std::string> elevated_refusal(const Script& script,
                                            const std::string& tunnel_service) {
  if (const auto* inner = std::get_if<Inner>(&script)) return inner_refusal(*inner);
  if (const auto* removal = std::get_if<ServiceRemove>(&script))
    return removal_refusal(removal->tag);
  if (const auto* launch = std::get_if<Launch>(&script))
    return launch_refusal(*launch, tunnel_service);
  if (std::holds_alternative<Query>(script)) return std::string("the query needs no rights");
  return std::string("the elevated runner needs no rights");
}

std::string tunnel_service_beside(const std::string& self) {
  // An empty result makes launch_refusal refuse; a path built from nothing would be relative to
  // the current folder.
  if (self.empty()) return {};
  return (std::filesystem::path(self).parent_path() / "resources" / "tunnel" / "talvo-tunnel")
      .string();
}

}  // namespace talvo::powershell
