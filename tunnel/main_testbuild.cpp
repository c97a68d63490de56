// The test build of the service: the same program, but its pipe client may
// be pointed at a private folder and a non-root server, so that tests can
// run `call` against a server of their own. Never installed or shipped.
#include <cstdlib>
#include <string>

#include "platform/process_setup.h"
#include "platform/std_handles.h"
#include "tunnel/verbs.h"

int main(int argc, char** argv) {
  talvo::platform::keepStandardHandles();
  talvo::platform::initProcess();
  tunnel::MainOptions opts = tunnel::systemMainOptions();
  if (const char* root = std::getenv("TALVO_TEST_PIPE_ROOT")) opts.dial.root = root;
  if (const char* uid = std::getenv("TALVO_TEST_PIPE_SERVER_UID")) {
    opts.dial.serverUid = static_cast<uid_t>(std::stoul(uid));
  }
  return tunnel::tunnelMain(argc, argv, opts);
}
