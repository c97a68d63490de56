#pragma once

// Starting child processes. Every descriptor of ours is close-on-exec, so a
// child gets only its three standard streams; SIGPIPE, which our processes
// ignore, is back at its default in the child, and the child's signal mask
// is empty.

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/unique_fd.h"

namespace talvo::platform {

enum class Stdio { Inherit, Null, Pipe };

struct SpawnOptions {
  Stdio in = Stdio::Null;
  Stdio out = Stdio::Inherit;
  Stdio err = Stdio::Inherit;
  // The child's whole environment; when not given, ours as the session gave
  // it (session_env.h).
  std::optional<std::vector<std::string>> env;
  // The child's working folder; ours when empty.
  std::string cwd;
  // The child leads a session of its own (no controlling terminal, not in
  // our process group).
  bool newSession = false;
};

struct Child {
  pid_t pid = -1;
  // Our ends of the pipes asked for (close-on-exec), else empty.
  UniqueFd in;
  UniqueFd out;
  UniqueFd err;
};

// Starts argv[0] (a path; PATH is not searched) with the arguments.
Result<Child> spawn(const std::vector<std::string>& argv, const SpawnOptions& options = {});

struct RunResult {
  int exitCode = -1;  // -1 when ended by a signal
  int signal = 0;
  std::string out;
  std::string err;
};

// Starts the program, writes `input` to its standard input, collects its
// standard output and error and waits for it to end. An error when it could
// not be started.
Result<RunResult> runCapture(const std::vector<std::string>& argv, const std::string& input = {},
                             std::optional<std::vector<std::string>> env = {},
                             const std::string& cwd = {});

}  // namespace talvo::platform
