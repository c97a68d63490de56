#pragma once

// Turning game DNS mode on and off: one NRPT rule, tagged with our comment,
// that sends the game services' names to the service's DNS server.

#include <asio/awaitable.hpp>
#include <optional>
#include <string>
#include <vector>

#include "src/dns/env.h"
#include "src/dns/state.h"
#include "src/framework/app.h"

namespace talvo::dns {

// A status, or the error text the command fails with.
struct DnsChange {
  std::optional<DnsStatus> status;
  std::string error;
};

// The command dns_connect: the server given (or the service's), a tunnel
// stopped first, the service's zones (or the built-in list) written as the
// rule, then the address registered and the state read back.
asio::awaitable<DnsChange> dns_connect(framework::App& app, std::string server);
// Writes the rule, elevated. Nothing on success, else the error.
std::optional<std::string> dns_connect_blocking(const DnsEnv& env,
                                                const std::vector<std::string>& zones,
                                                const std::string& server);

// Removes our rules (the command dns_disconnect, and the tray's turn-off).
asio::awaitable<DnsChange> disconnect_dns(framework::App& app);
std::optional<std::string> dns_disconnect_blocking(const DnsEnv& env);

}  // namespace talvo::dns
