#include <utility>

#include "common/local_service.h"
#include "platform/process_setup.h"
#include "src/app/run_app.h"

int main(int argc, char** argv) {
  talvo::platform::initProcess();
  talvo::http::Client::Settings settings;
  // Only a build for a local run has an authority compiled in; it trusts
  // that one alone. Every other build trusts the system's store.
  settings.loopback_ca_pem = std::string(talvo::LOCAL_SERVICE_CA);
  talvo::app::run_app(argc, argv, std::move(settings));
}
