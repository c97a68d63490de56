#include "platform/process_setup.h"
#include "tunnel/verbs.h"

int main(int argc, char** argv) {
  platform::init_process();
  return tunnel::tunnelMain(argc, argv, tunnel::MainOptions{});
}
