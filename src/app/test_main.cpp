// The entry of the test variant of the program (test-out/talvo), never
// shipped. Beside the automation socket it can be pointed at a loopback
// HTTPS service of a test's own: TALVO_TEST_SERVICE_BASE names its base
// address and TALVO_TEST_CA_FILE the one certificate to trust. The shipped
// program is built from main.cpp and reads neither.

#include <cstdlib>
#include <string>
#include <utility>

#include "platform/process_setup.h"
#include "src/app/run_app.h"

int main(int argc, char** argv) {
  talvo::platform::initProcess();
  talvo::http::Client::Settings settings;
  if (const char* base = std::getenv("TALVO_TEST_SERVICE_BASE"); base && *base) {
    settings.test_service_base = base;
    if (const char* ca = std::getenv("TALVO_TEST_CA_FILE")) settings.test_ca_file = ca;
    // The test's server is on loopback; no proxy of the environment applies.
    settings.test_no_proxy = true;
  }
  talvo::app::run_app(argc, argv, std::move(settings));
}
