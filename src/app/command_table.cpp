/*
 * Gathers the command lists of the separate areas into one table and answers the page's
 * invocations from it. Both entry points end in dispatch_with: dispatch_command goes over a table
 * built once with the default tunnel settings, command_handler over a table built for the settings
 * it is given.
 */
#include "src/app/command_table.h"

#include <memory>

#include "src/app/mini_mode.h"
#include "src/app/small_commands.h"
#include "src/dns/commands.h"
#include "src/http/commands.h"
#include "src/tunnel_control/commands.h"
#include "src/tunnel_control/tunnel_status.h"

namespace talvo::app {

namespace {

void append(core::CommandTable& table, std::vector<core::CommandSpec> commands) {
  for (auto& c : commands) table.push_back(std::move(c));
}

}  // namespace

// Each command area contributes its list here, one line per area.
core::CommandTable command_table(const tunnel_control::TunnelSettings& tunnel) {
  core::CommandTable t;
  append(t, small_commands());
  append(t, mini_commands());
  append(t, http::api_commands());
  append(t, dns::dns_commands());
  append(t, tunnel_control::one_shot_commands(tunnel));
  append(t, tunnel_control::tunnel_commands(tunnel));
  return t;
}

const core::CommandTable& command_table() {
  static const core::CommandTable table = command_table(tunnel_control::TunnelSettings{});
  return table;
}

bool dispatch_command(framework::App& app, framework::Invocation& invocation) {
  return dispatch_with(command_table(), app, invocation);
}

framework::InvokeHandler command_handler(const tunnel_control::TunnelSettings& tunnel) {
  // The returned handler can be copied and outlives this call, so its copies share one table,
  // which is freed with the last of them.
  auto table = std::make_shared<const core::CommandTable>(command_table(tunnel));
  return [table](framework::App& app, framework::Invocation& invocation) {
    return dispatch_with(*table, app, invocation);
  };
}

}  // namespace talvo::app
