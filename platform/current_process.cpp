/*
 * Passes on getpid's answer directly; that call has no failure to report.
 */
#include "platform/current_process.h"

#include <unistd.h>

namespace talvo::platform {

pid_t currentProcessId() { return getpid(); }

}  // namespace talvo::platform
