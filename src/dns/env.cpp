#include "src/dns/env.h"

#include "platform/host_lookup.h"

namespace talvo::dns {

std::shared_ptr<DnsEnv> system_dns_env(const std::filesystem::path& program_dir,
                                       platform::Netlink* netlink) {
  auto env = std::make_shared<DnsEnv>();
  env->processes = &platform::systemProcesses();
  env->powershell = program_dir / kPowerShellName;
  env->netlink = netlink;
  // The system's resolver: the policy table reaches it through the
  // name-service module (nss/), as every other program's lookups.
  env->resolve = [](const std::string& host) -> std::optional<std::vector<std::string>> {
    const auto addresses = platform::lookupHost(host);
    if (!addresses) return std::nullopt;
    std::vector<std::string> out;
    for (const auto& a : addresses.value()) out.push_back(a.text());
    return out;
  };
  return env;
}

std::shared_ptr<DnsEnv> dns_env(framework::App& app) { return app.state<DnsEnv>(); }

}  // namespace talvo::dns
