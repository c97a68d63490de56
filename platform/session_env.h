#pragma once

// The environment the user's session gave the program, for the programs it
// starts. A library the program uses may need a switch in the program's own
// environment (and may read it again at any time, so it stays there); such a
// switch is set through `setForOwnUse`, which notes it, and every program
// started through the platform layer gets the session's environment without
// it.

#include <string>
#include <vector>

namespace talvo::platform {

// Sets `name` to `value` in this process's environment unless the session
// has set it already (its value then stands, and is handed on as it is).
// Call it before threads that read the environment are started. False when
// the variable was already set (or could not be set).
bool setForOwnUse(const char* name, const char* value);

// The names `setForOwnUse` has set, in the order they were set.
std::vector<std::string> ownUseNames();

// This process's environment as "NAME=value" entries, less the variables set
// for its own use: what a started program gets.
std::vector<std::string> sessionEnvironment();

}  // namespace talvo::platform
