#pragma once

#include <string>

#include "platform/hive.h"
#include "platform/netlink.h"
#include "platform/pipe.h"
#include "platform/process_list.h"
#include "tunnel/keys.h"

namespace tunnel {

// The service's own version, in `version`, the first log line of `run` and
// every status record.
inline constexpr const char* kServiceVersion = "0.2.0";

inline constexpr const char* kUsage =
    "usage: talvo-tunnel run|key|call|check-conf|selftest|version";

// What the shipped program takes from its platform; the test build of the
// program points the pipe at a private folder instead.
struct MainOptions {
  talvo::platform::DialOptions dial;
  KeyStore keys = KeyStore::forCurrentUser();
  // What detect and vpns read.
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
