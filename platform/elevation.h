#pragma once

// Who asked for an elevated run. On Windows an elevated process keeps its
// user's token; here the elevated programs run as root through pkexec, which
// clears the environment and then sets PKEXEC_UID to the real uid of the
// process that ran it. That variable, not any argument, tells the elevated
// side whom it serves: pkexec sets it itself, so a caller cannot choose it.

#include <sys/types.h>

#include <optional>

namespace talvo::platform {

struct PkexecCaller {
  // The user who ran pkexec; none when PKEXEC_UID is there but names no
  // uid, which the elevated side must treat as nobody it may serve.
  std::optional<uid_t> uid;
};

// The caller when this process was started through pkexec (PKEXEC_UID is
// set), none when it was not: run directly, as root or as the user. A
// process that sets the variable itself only restricts what it may do.
std::optional<PkexecCaller> pkexecCaller();

// The real uid of a running process (the user who started it, as pkexec
// reads it of its own caller); none when there is no such process or it
// cannot be read.
std::optional<uid_t> processRealUid(pid_t pid);

}  // namespace talvo::platform
