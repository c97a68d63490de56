#pragma once

#include "src/core/command.h"
#include "src/tunnel_control/tunnel_start.h"

namespace talvo::app {

// The program's command table, every command the page may invoke, with the
// tunnel control commands running with the settings given.
core::CommandTable command_table(const tunnel_control::TunnelSettings& tunnel);

// The program's own: the table built once with the default settings.
const core::CommandTable& command_table();

// The program's invoke handler: dispatches over command_table(). On the
// main thread.
bool dispatch_command(framework::App& app, framework::Invocation& invocation);

// An invoke handler over command_table(tunnel): how a test's app runs the
// program's commands with shorter waits, a pipe folder or processes of its
// own.
framework::InvokeHandler command_handler(const tunnel_control::TunnelSettings& tunnel);

}  // namespace talvo::app
