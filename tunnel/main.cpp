/*
 * Prepares the standard handles and process state, then runs tunnelMain with system options.
 */
#include "platform/process_setup.h"
#include "platform/std_handles.h"
#include "tunnel/verbs.h"

int main(int argc, char** argv) {
  talvo::platform::keepStandardHandles();
  talvo::platform::initProcess();
  return tunnel::tunnelMain(argc, argv, tunnel::systemMainOptions());
}
