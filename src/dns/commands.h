#pragma once

#include <vector>

#include "src/core/command.h"
#include "src/framework/app.h"

namespace talvo::dns {

// dns_status, dns_connect, dns_disconnect, register_ip, dns_ping.
std::vector<core::CommandSpec> dns_commands();

// The two background tasks of start-up, each started detached.
void spawn_initial_dns_sync(framework::App& app);
void spawn_watch_network(framework::App& app);

}  // namespace talvo::dns
