#pragma once

// Following and ending a running tunnel session over the control pipe. The
// service never pushes: the desktop program asks. Every tunnel status that
// the page, the tray and AppState::tunnel_state see goes through
// publish_tunnel_status.

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "src/core/app_state.h"
#include "src/core/command.h"
#include "src/framework/app.h"
#include "src/tunnel_control/pipe_client.h"
#include "src/tunnel_control/tunnel_start.h"

namespace talvo::tunnel_control {

// One status exchange with the stored pipe: {"state":"off"} without one,
// the reply unchanged, or {"state":"off","stopReason":"gone"} (and the name
// forgotten) when the exchange failed.
nlohmann::json tunnel_status_blocking(core::TunnelControl& tunnel,
                                      const PipeClientOptions& options);
// The same exchange with the service of one pipe name; a failed exchange
// forgets that name only if it is still the stored one.
nlohmann::json pipe_status_blocking(core::TunnelControl& tunnel, const std::string& name,
                                    const PipeClientOptions& options);

// A stop request, then status polls until the service reports `stopped`
// or can no longer be reached; the name is forgotten at the end. The result
// is the service's `stopped` status, or {"state":"stopped","stopReason":
// "user"} when no poll saw one, or {"state":"off"} without a stored name.
nlohmann::json tunnel_stop_blocking(core::TunnelControl& tunnel, const PipeClientOptions& options,
                                    const TunnelTiming& timing);

// Stores, announces (talvo://tunnel, on every publish) and refreshes the tray.
void publish_tunnel_status(framework::App& app, const nlohmann::json& status);

// Runs the stop as a blocking job, publishes its status and answers it.
asio::awaitable<nlohmann::json> stop_tunnel(framework::App& app, TunnelSettings settings);

// The watcher of one start, whose service has the pipe name `own`: a
// status poll after each watch interval, every one published, until one is
// not active ({"state":"off"} once the name is forgotten); then the DNS
// state is re-read. Once a later start has stored its own name, the watcher
// ends without a poll: that start's watcher follows the new session.
asio::awaitable<void> watch_tunnel(framework::App& app, TunnelSettings settings,
                                   std::optional<std::string> own);

// The tray's quit item: a running tunnel is stopped (and waited for), then
// the program ends with exit code 0. Game DNS rules stay.
asio::awaitable<void> tray_quit(framework::App& app, TunnelSettings settings);
// The tray's status item: stops a running tunnel, else turns game DNS mode
// off when it is on, else nothing.
asio::awaitable<void> tray_turn_off(framework::App& app, TunnelSettings settings);

// tunnel_start, tunnel_status, tunnel_stop, running with the settings given.
std::vector<core::CommandSpec> tunnel_commands(const TunnelSettings& settings);

}  // namespace talvo::tunnel_control
