#pragma once

#include "src/core/command.h"

namespace talvo::app {

// The program's command table: every command the page may invoke.
const core::CommandTable& command_table();

// The invoke handler: dispatches over command_table(). On the main thread.
bool dispatch_command(framework::App& app, framework::Invocation& invocation);

}  // namespace talvo::app
