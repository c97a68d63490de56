#include "platform/process_setup.h"
#include "platform/std_handles.h"
#include "tunnel/verbs.h"
#ifdef TALVO_SERVICE_WIRED
#include "tunnel/wiring.h"
#endif

int main(int argc, char** argv) {
  talvo::platform::keepStandardHandles();
  talvo::platform::initProcess();
  tunnel::MainOptions opts;
#ifdef TALVO_SERVICE_WIRED
  opts.control = tunnel::systemControlOptions;
  opts.selftest = tunnel::systemSelftestOptions;
#endif
  return tunnel::tunnelMain(argc, argv, opts);
}
