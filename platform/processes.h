#pragma once

// Child processes, as a facility that tests can replace. The Linux
// implementation starts programs by path (PATH is never searched) with every
// descriptor of ours close-on-exec and SIGPIPE back at its default in the
// child (see spawn.h, which it is built on).

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/error.h"

namespace talvo::platform {

struct ProcessOptions {
  // The child's whole environment; when not given, ours as the session gave
  // it (session_env.h).
  std::optional<std::vector<std::string>> env;
  // Its working folder; ours when empty.
  std::string cwd;
};

struct ProcessOutput {
  int exitCode = -1;  // -1 when ended by a signal
  int signal = 0;
  std::string out;
  std::string err;
};

class Processes {
 public:
  virtual ~Processes() = default;

  // Starts argv[0] with the arguments, writes input to its standard input
  // and closes it, reads its standard output and error together (so that
  // neither can fill up and stall the child), and reaps it. An error only
  // when it could not be started.
  virtual Result<ProcessOutput> run(const std::vector<std::string>& argv, const std::string& input,
                                    const ProcessOptions& options = {}) = 0;

  // Starts a program that lives on by itself (a launched game): standard
  // streams on /dev/null, reaped in the background when it ends so that it
  // never stays a zombie. Gives its pid.
  virtual Result<pid_t> launch(const std::vector<std::string>& argv,
                               const ProcessOptions& options = {}) = 0;

  // Sends a signal to a process we started.
  virtual Error kill(pid_t pid, int signal) = 0;
};

// The real one; one instance serves the whole process.
Processes& systemProcesses();

}  // namespace talvo::platform
