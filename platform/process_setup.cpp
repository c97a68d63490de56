/*
 * Sets a process-wide signal disposition at startup, replacing whatever the process inherited for
 * it.
 */
#include "platform/process_setup.h"

#include <csignal>

namespace talvo::platform {

void initProcess() {
  struct sigaction sa {};
  sa.sa_handler = SIG_IGN;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGPIPE, &sa, nullptr);
}

}  // namespace talvo::platform
