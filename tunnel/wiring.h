#pragma once

// The one place where the service meets the real platform: the session's
// bundle, the control server's options and the self-test's, built from the
// system's facilities and the service's own parts. Tests build their own.

#include "tunnel/control.h"
#include "tunnel/selftest.h"
#include "tunnel/session.h"

namespace tunnel {

// The stand-in PowerShell that removes the game DNS rules: at a fixed place
// in the installation (the desktop program's folder, two levels above the
// service), never looked up through PATH.
std::string powershellPath();

SessionEnv systemSessionEnv();
ControlOptions systemControlOptions();
SelftestOptions systemSelftestOptions();

}  // namespace tunnel
