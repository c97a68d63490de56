#pragma once

// A stand-in for child processes: each run is answered by the test's
// handler (or an empty success), each call is recorded, and any call can be
// made to fail through faults ("run", "launch", "kill"; the detail is the
// program's path).

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "platform/processes.h"
#include "platform/testing/faults.h"

namespace talvo::platform::testing {

class FakeProcesses : public Processes {
 public:
  struct Call {
    std::vector<std::string> argv;
    std::string input;
    ProcessOptions options;
  };
  using Handler = std::function<ProcessOutput(const Call&)>;

  Faults faults;
  Handler handler;  // answers run(); none: exit 0 with no output

  Result<ProcessOutput> run(const std::vector<std::string>& argv, const std::string& input,
                            const ProcessOptions& options = {}) override;
  Result<pid_t> launch(const std::vector<std::string>& argv,
                       const ProcessOptions& options = {}) override;
  Error kill(pid_t pid, int signal) override;

  std::vector<Call> runs() const;
  std::vector<Call> launches() const;
  std::vector<std::pair<pid_t, int>> kills() const;

 private:
  mutable std::mutex mu_;
  std::vector<Call> runs_;
  std::vector<Call> launches_;
  std::vector<std::pair<pid_t, int>> kills_;
  pid_t nextPid_ = 4000;
};

}  // namespace talvo::platform::testing
