#include "platform/process_setup.h"
#include "src/app/run_app.h"

int main(int argc, char** argv) {
  talvo::platform::initProcess();
  talvo::app::run_app(argc, argv);
}
