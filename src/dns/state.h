#pragma once

// The DNS state: game DNS mode is on exactly when the machine holds an NRPT
// rule with our tag. It is read back from the machine, verified by resolving
// a known game host, cached in AppState::dns_state and announced as
// talvo://dns when it changes.

#include <asio/awaitable.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "src/core/app_state.h"
#include "src/dns/env.h"
#include "src/framework/app.h"

namespace talvo::dns {

using core::DnsStatus;

inline constexpr const char* kDnsEvent = "talvo://dns";

// What the query script printed: active with server and zones, or the
// inactive state. `verified` and `lastError` are left unset.
DnsStatus parse_query_output(std::string_view output);

// Whether resolving the verification host gave the server's own address:
// none without a server, false when resolving failed.
std::optional<bool> verify_server(const DnsEnv& env, const std::optional<std::string>& server);

// Reads the state back (PowerShell and a name resolution; blocking), stores
// it and announces it when active, server, zones or verified changed.
DnsStatus dns_status_blocking(framework::App& app, const DnsEnv& env);

// The same as one blocking job; a job that fails answers the inactive state
// without touching the cache.
asio::awaitable<DnsStatus> sync_dns_status(framework::App& app);

// talvo://dns with the status to every web view, then the tray texts.
void emit_dns_status(framework::App& app, const DnsStatus& status);

// Sets lastError (none clears it) and announces the state, every time.
void set_dns_error(framework::App& app, std::optional<std::string> error);

// The start-up task: one read-back.
asio::awaitable<void> initial_dns_sync(framework::App& app);

}  // namespace talvo::dns
