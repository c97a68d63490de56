#include "src/dns/env.h"

#include "platform/nrpt_table.h"

namespace talvo::dns {

std::shared_ptr<DnsEnv> system_dns_env(const std::filesystem::path& program_dir,
                                       platform::Netlink* netlink) {
  auto env = std::make_shared<DnsEnv>();
  env->processes = &platform::systemProcesses();
  env->powershell = program_dir / kPowerShellName;
  env->netlink = netlink;
  env->resolve = [](const std::string& host) -> std::optional<std::vector<std::string>> {
    const auto addresses = platform::lookupHostWithPolicy(host, platform::kNrptTableFile);
    if (!addresses) return std::nullopt;
    std::vector<std::string> out;
    for (const auto& a : addresses.value()) out.push_back(a.text());
    return out;
  };
  return env;
}

std::shared_ptr<DnsEnv> dns_env(framework::App& app) { return app.state<DnsEnv>(); }

}  // namespace talvo::dns
