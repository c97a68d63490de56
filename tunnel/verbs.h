#pragma once

#include <functional>
#include <optional>
#include <string>

#include "platform/elevation.h"
#include "platform/game_places.h"
#include "platform/hive.h"
#include "platform/netlink.h"
#include "platform/pipe.h"
#include "platform/process_list.h"
#include "tunnel/control.h"
#include "tunnel/keys.h"
#include "tunnel/selftest.h"
#include "tunnel/status.h"
#include "tunnel/wiring.h"

namespace tunnel {

inline constexpr const char* kUsage =
    "usage: talvo-tunnel run|key|call|check-conf|selftest|version";

// What the shipped program takes from its platform; the test build of the
// program points the pipe at a private folder instead.
struct MainOptions {
  talvo::platform::DialOptions dial;
  KeyStore keys = KeyStore::forCurrentUser();
  // What `run` serves with and `selftest` tests with: the platform's
  // facilities and the session's neighbours (see wiring.h).
  std::function<ControlOptions()> control = systemControlOptions;
  std::function<SelftestOptions()> selftest = systemSelftestOptions;
  // What detect and vpns read.
  talvo::platform::ProcessList* processes = &talvo::platform::systemProcessList();
  talvo::platform::Registry* registry = &talvo::platform::systemRegistry();
  talvo::platform::GamePlaces* places = &talvo::platform::systemGamePlaces();
  talvo::platform::Netlink* netlink = &talvo::platform::systemNetlink();
  // The ProgramData folder of the Epic Games launcher's manifests; empty
  // stands for the default.
  std::string programData;
  // Who asked, when the program was started through pkexec: then it runs
  // `run` only, for that user, and refuses everything else before it reads,
  // writes or deletes anything. None when it was run directly.
  std::optional<talvo::platform::PkexecCaller> caller;
};

// The options of the shipped program: the system's facilities, the
// ProgramData variable and pkexec's caller.
MainOptions systemMainOptions();

// Dispatches the verb named by argv[1]; gives the exit code (failures end
// the process themselves, see fail).
int tunnelMain(int argc, char** argv, const MainOptions& opts);

// The engine's identification: its name, a blank and its version.
std::string engineIdentification();

}  // namespace tunnel
