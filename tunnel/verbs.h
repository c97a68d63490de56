#pragma once

#include <functional>
#include <optional>

#include "platform/pipe.h"
#include "tunnel/control.h"
#include "tunnel/keys.h"
#include "tunnel/selftest.h"
#include "tunnel/status.h"

namespace tunnel {

inline constexpr const char* kUsage =
    "usage: talvo-tunnel run|key|call|check-conf|selftest|version";

// What the shipped program takes from its platform; the test build of the
// program points the pipe at a private folder instead.
struct MainOptions {
  talvo::platform::DialOptions dial;
  KeyStore keys = KeyStore::forCurrentUser();
  // What `run` serves with and `selftest` tests with: the platform's
  // facilities and the session's neighbours (see wiring.h). Absent, the
  // verbs fail as not available.
  std::function<ControlOptions()> control;
  std::function<SelftestOptions()> selftest;
};

// Dispatches the verb named by argv[1]; gives the exit code (failures end
// the process themselves, see fail).
int tunnelMain(int argc, char** argv, const MainOptions& opts);

// The engine's identification: its name, a blank and its version.
std::string engineIdentification();

}  // namespace tunnel
