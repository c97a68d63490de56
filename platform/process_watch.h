#pragma once

// Waiting for another process to end (the desktop program, watched by the
// tunnel service): OpenProcess and a wait on Windows, pidfd_open and poll
// here. A pidfd names the process itself, so a recycled pid is never
// mistaken for it.

#include <sys/types.h>

#include <chrono>
#include <memory>

#include "platform/error.h"

namespace talvo::platform {

class ExitWatch {
 public:
  virtual ~ExitWatch() = default;
  // Waits up to timeout; true once the process has ended.
  virtual bool wait(std::chrono::milliseconds timeout) = 0;
  // Ends a waiting wait() from another thread (it gives false).
  virtual void cancel() = 0;
};

class ProcessWatcher {
 public:
  virtual ~ProcessWatcher() = default;
  // NotFound when no such process runs.
  virtual Result<std::unique_ptr<ExitWatch>> watch(pid_t pid) = 0;
};

ProcessWatcher& systemProcessWatcher();

}  // namespace talvo::platform
