#pragma once

// Scripts that whoever may ask for game DNS mode's polkit action could hand
// the stand-in PowerShell to run as root, and that it must refuse: other
// programs started, the tunnel service for another verb, other shapes, and
// add scripts whose values the desktop program would never have let
// through. Shared by the stand-in's own tests and the tests through the real
// pkexec.

#include <filesystem>
#include <string>
#include <vector>

#include "platform/powershell_scripts.h"
#include "src/dns/powershell.h"
#include "src/dns/zones.h"

namespace talvo::dns::testing {

struct HostileScript {
  std::string what;
  std::string script;  // as given to -EncodedCommand
};

// The launch shape: the argument text is prefix, the SID, suffix.
inline std::string launch_of(const std::string& program, const std::string& prefix,
                             const std::string& suffix) {
  namespace ps = platform::ps_script;
  return std::string(ps::kStop) + "\n" + std::string(ps::kSid) + "\n" +
         std::string(ps::kLaunchArgs) + "'" + ps_quote(prefix) + "'" +
         std::string(ps::kLaunchArgsSid) + "'" + ps_quote(suffix) + "'\n" +
         std::string(ps::kLaunch) + "'" + ps_quote(program) + "'" + std::string(ps::kLaunchEnd);
}

// `dir`: a folder of the caller's, where a program that ran would leave
// `ran`, `touched...` or a `victim` changed; `service`: the tunnel service
// beside the stand-in.
inline std::vector<HostileScript> scripts_refused_elevated(const std::filesystem::path& dir,
                                                           const std::string& service) {
  const std::string d = dir.string();
  const std::string run_args = "run --pipe \"\\\\.\\pipe\\talvo-tunnel-0a\" --sid \"";
  auto with_comment = [](std::string script, const std::string& comment) {
    const std::string tag = " -Comment 'talvo'";
    script.replace(script.find(tag), tag.size(), " -Comment '" + comment + "'");
    return script;
  };
  const std::vector<std::string> good = {"games.a.test"};
  std::vector<HostileScript> out = {
      {"a program of the caller's", launch_of(d + "/evil", run_args, "\"")},
      {"a system program", launch_of("/usr/bin/touch", d + "/touched", "")},
      {"the stand-in, by a path through the service's folder",
       launch_of(std::filesystem::path(service).parent_path().string() + "/../../powershell",
                 "-Command 'Clear-DnsClientCache' ", "")},
      {"the tunnel service for its key verb",
       launch_of(service, "key --forget --file \"" + d + "/victim\" --x \"", "\"")},
      {"the query", query_script()},
      {"the elevated runner", elevated_outer_script(elevated_inner_script(off_script()))},
      {"the cache clear alone",
       elevated_inner_script(std::string(platform::ps_script::kClearCache))},
      {"the off script twice", elevated_inner_script(off_script() + "\n" + off_script())},
      {"a removal of another tag",
       elevated_inner_script("Get-DnsClientNrptRule | Where-Object { $_.Comment -eq 'other' } | "
                             "ForEach-Object { Remove-DnsClientNrptRule -Name $_.Name -Force }\n" +
                             std::string(platform::ps_script::kClearCache))},
      {"the service's removal of another tag",
       std::string(platform::ps_script::kServiceRemove) + "'TALVO2'" +
           std::string(platform::ps_script::kServiceRemoveEnd)},
      {"a rule with another comment",
       elevated_inner_script(with_comment(add_script(good, "10.1.2.3"), "other"))},
      {"a rule with no namespace", elevated_inner_script([] {
         std::string s = add_script({"a.test"}, "10.1.2.3");
         const std::string list = "'.a.test','a.test'";
         s.replace(s.find(list), list.size(), "''");
         return s;
       }())},
  };
  // Namespaces and servers the desktop program never sends.
  const std::vector<std::string> bad_zones = {"bad name.test",
                                              "$(touch " + d + "/ran).test",
                                              "a..test",
                                              "Games.A.TEST",
                                              "single",
                                              "-a.test",
                                              "a.test.",
                                              "under_score.test",
                                              std::string(64, 'a') + ".test"};
  for (const auto& z : bad_zones) {
    out.push_back({"the namespace " + z, elevated_inner_script(add_script({z}, "10.1.2.3"))});
  }
  const std::vector<std::string> bad_servers = {"10.1.2.3 ",  "010.1.2.3", "10.1.2",    "::1",
                                                "10.1.2.256", "1.2.3.4.5", "localhost", ""};
  for (const auto& server : bad_servers) {
    out.push_back({"the server '" + server + "'", elevated_inner_script(add_script(good, server))});
  }
  return out;
}

}  // namespace talvo::dns::testing
