#pragma once

#include <functional>
#include <optional>
#include <string>

#include "platform/hive.h"
#include "platform/netlink.h"
#include "platform/pipe.h"
#include "platform/process_list.h"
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
  // What detect and vpns read; none: nothing can be read (no processes, no
  // keys, no route table).
  talvo::platform::ProcessList* processes = nullptr;
  talvo::platform::Registry* registry = nullptr;
  talvo::platform::Netlink* netlink = nullptr;
  // The ProgramData folder of the Epic Games launcher's manifests; empty
  // stands for the default.
  std::string programData;
};

// The options of the shipped program: the system's facilities and the
// ProgramData variable.
MainOptions systemMainOptions();

// Dispatches the verb named by argv[1]; gives the exit code (failures end
// the process themselves, see fail).
int tunnelMain(int argc, char** argv, const MainOptions& opts);

// The engine's identification: its name, a blank and its version.
std::string engineIdentification();

}  // namespace tunnel
