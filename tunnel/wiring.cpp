/*
 * Builds the option bundles that connect sessions, the control server and the self-test to the
 * system's facilities. The session bundle mixes pointers to system-wide objects, which it does not
 * own, with callables that adapt platform and engine calls to the signatures a session expects.
 * The control options capture one such bundle and hand it to every session they start, while the
 * self-test takes just the guard factory that sessions use too.
 */
#include "tunnel/wiring.h"

#include <cstdio>
#include <random>

#include "platform/dns_settings.h"
#include "platform/netlink.h"
#include "platform/nftables.h"
#include "platform/paths.h"
#include "platform/process_list.h"
#include "platform/process_watch.h"
#include "platform/processes.h"
#include "tunnel/detect.h"
#include "tunnel/engine/bind_batch.h"
#include "tunnel/engine/tun_linux.h"
#include "tunnel/firewall/firewall.h"
#include "tunnel/routes.h"
#include "tunnel/v6guard.h"

namespace tunnel {
namespace {

std::unique_ptr<GuardedTun> makeGuard(std::unique_ptr<engine::TunDevice> inner) {
  return std::make_unique<v6guard>(std::move(inner));
}

// The DNS redirect in a table of its own, with a fresh name each time, as
// the block's: never one that another process holds.
Result<std::unique_ptr<platform::OwnedTable>> redirectDNS(int index, const IpAddr& source,
                                                          const std::vector<IpAddr>& servers,
                                                          const AddrPort& endpoint) {
  // Must come first: servers.front() below is undefined on an empty list.
  if (servers.empty()) return Error{"no DNS servers"};
  std::random_device rd;
  char tail[16];
  // Eight hex digits and the terminator take 9 of the 16 bytes; a draw of 0x2a gives
  // talvo_dns_0000002a.
  std::snprintf(tail, sizeof tail, "%08x", static_cast<unsigned>(rd()));
  platform::DnsRedirectSpec spec;
  spec.table = std::string("talvo_dns_") + tail;
  spec.comment = "talvo game tunnel (dynamic): the machine's DNS through the game tunnel";
  spec.server = servers.front().withoutZone();
  // The first server alone is the redirect's target, but all of them, the first included, go into
  // the keep list.
  for (const auto& a : servers) spec.keep.push_back(a.withoutZone());
  spec.interface = index;
  spec.source = source.withoutZone();
  spec.exempt.push_back({endpoint.addr.withoutZone(), endpoint.port});
  auto held = platform::systemNftables().applyDnsRedirect(spec);
  if (!held) return Error{held.error().text, held.error().sys};
  // The caller now owns the table handle.
  return std::move(held.value());
}

}  // namespace

std::string powershellPath() {
  auto self = platform::executablePath();
  if (!self) return "/nonexistent/powershell";
  // The first parent_path drops the program's file name, the other two climb two folders:
  // /a/b/c/service gives /a/powershell.
  return (self->parent_path().parent_path().parent_path() / "powershell").string();
}

SessionEnv systemSessionEnv() {
  SessionEnv env;
  env.createAdapter = [](const std::string& name, const std::string&,
                         int64_t mtu) -> Result<Adapter> {
    std::unique_ptr<engine::LinuxTun> tun;
    if (auto st = engine::LinuxTun::Create(name, static_cast<int>(mtu), &tun); !st.ok()) {
      return Error{st.message()};
    }
    Adapter a;
    // Read the index before the move below, which leaves tun null.
    a.index = tun->ifindex();
    a.native = true;
    a.tun = std::move(tun);
    return a;
  };
  env.makeBind = [] { return std::make_unique<engine::BatchBind>(); };
  env.net = &platform::systemNetlink();
  env.dns = &platform::systemDnsSettings();
  env.processes = &platform::systemProcesses();
  env.powershell = powershellPath();
  env.clock = &systemSessionClock();
  env.splitExcluding = [](const platform::IpPrefix& base,
                          const std::vector<platform::IpPrefix>& excluded) {
    return splitExcluding(base, excluded);
  };
  env.guard = makeGuard;
  env.enableDNSBlock = [](const std::vector<IpAddr>& servers, const AddrPort& endpoint) {
    return firewall::EnableDNSBlock(servers, {endpoint});
  };
  env.disableDNSBlock = [] { firewall::DisableDNSBlock(); };
  env.redirectDNS = redirectDNS;
  env.processNames = [](const std::vector<std::string>& list) { return processNames(list); };
  // A failed process lookup comes back as an error, while a successful one with no matches gives
  // an empty list, so callers can tell the two apart.
  env.runningGame = [](const std::set<std::string>& names) -> Result<std::vector<uint32_t>> {
    auto pids = runningGame(names, platform::systemProcessList());
    if (!pids) return pids.error();
    return std::vector<uint32_t>(pids->begin(), pids->end());
  };
  return env;
}

ControlOptions systemControlOptions() {
  ControlOptions opts;
  opts.watcher = &platform::systemProcessWatcher();
  // The bundle is built once, here, and kept by value in the callable, so the PowerShell path is
  // worked out once and not for each session.
  opts.startSession = [env = systemSessionEnv()](
                          const Config& cfg, const GameSpec& game, const LogFunc& logf,
                          const std::vector<platform::IpPrefix>& exclude,
                          std::chrono::seconds grace, std::chrono::seconds wait) {
    return startSession(cfg, game, logf, exclude, grace, wait, env);
  };
  return opts;
}

SelftestOptions systemSelftestOptions() {
  SelftestOptions opts;
  opts.guard = makeGuard;
  return opts;
}

}  // namespace tunnel
