/*
 * Runs child processes on top of the spawn helpers in two ways: one hands back the captured output
 * and exit state, the other hands back a pid and leaves the waiting to a background thread. The
 * class holds no state of its own.
 */
#include "platform/processes.h"

#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#include <thread>

#include "platform/spawn.h"

namespace talvo::platform {

namespace {

class LinuxProcesses : public Processes {
 public:
  Result<ProcessOutput> run(const std::vector<std::string>& argv, const std::string& input,
                            const ProcessOptions& options) override {
    auto ran = runCapture(argv, input, options.env, options.cwd);
    if (!ran) return ran.error();
    auto& r = *ran;
    return ProcessOutput{r.exitCode, r.signal, std::move(r.out), std::move(r.err)};
  }

  Result<pid_t> launch(const std::vector<std::string>& argv,
                       const ProcessOptions& options) override {
    SpawnOptions spawnOptions{Stdio::Null, Stdio::Null, Stdio::Null, options.env, options.cwd};
    auto started = spawn(argv, spawnOptions);
    if (!started) return started.error();
    pid_t pid = started->pid;
    // The child lives on by itself; a thread of its own waits for it, so
    // that it never stays behind as a zombie.
    std::thread([pid] {
      int status = 0;
      // Only an interrupted wait is repeated; any other failure, such as no child left to wait
      // for, ends the thread.
      while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }).detach();
    return pid;
  }

  Error kill(pid_t pid, int signal) override {
    // The leading :: reaches the system call; a plain kill here would name this method.
    if (::kill(pid, signal) != 0) return Error::fromErrno(errno, "kill " + std::to_string(pid));
    return {};
  }
};

}  // namespace

Processes& systemProcesses() {
  static LinuxProcesses processes;
  return processes;
}

}  // namespace talvo::platform
