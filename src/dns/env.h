#pragma once

// What game DNS mode needs of the machine and of its neighbours, gathered so
// that the program hands in the real ones once and tests hand in fakes. It
// is kept as managed state of the application (App::state<DnsEnv>()).

#include <asio/awaitable.hpp>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/netlink.h"
#include "platform/processes.h"
#include "src/dns/powershell.h"
#include "src/framework/app.h"

namespace talvo::dns {

// The intervals of the network watcher.
struct Timing {
  std::chrono::milliseconds tick{15'000};
  std::chrono::milliseconds change_pause{4'000};
  std::chrono::milliseconds reregister{900'000};  // strictly more than this
  std::chrono::milliseconds resync{60'000};       // strictly more than this
};

// Resolves a host name through the system's resolver (which applies the
// policy table); the text forms of its addresses, or none when it failed.
using Resolver = std::function<std::optional<std::vector<std::string>>(const std::string& host)>;

// Stops a running tunnel session and waits for it; turning game DNS mode on
// ends one first. The tunnel control code provides it.
using StopTunnel = std::function<asio::awaitable<void>(framework::App&)>;

struct DnsEnv {
  platform::Processes* processes = nullptr;
  std::filesystem::path powershell;  // the PowerShell program
  platform::Netlink* netlink = nullptr;
  Resolver resolve;
  Timing timing;
  StopTunnel stop_tunnel;

  PowerShell shell() const { return PowerShell{*processes, powershell}; }
};

// The real machine: child processes, the stand-in PowerShell in the
// program's folder, the adapter query and the system's resolver.
std::shared_ptr<DnsEnv> system_dns_env(const std::filesystem::path& program_dir,
                                       platform::Netlink* netlink);

// The application's DnsEnv, or none when the program has not set one up.
std::shared_ptr<DnsEnv> dns_env(framework::App& app);

}  // namespace talvo::dns
