#pragma once

#include <sys/types.h>

namespace talvo::platform {

// The running program's own process id.
pid_t currentProcessId();

}  // namespace talvo::platform
