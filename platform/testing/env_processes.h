#pragma once

// The real child processes, with variables of the test's own in each
// child's environment (the test process's own environment stays untouched).
// What the test process inherited for the stand-in PowerShell (TALVO_PS_*)
// is left out, so that only what the test sets reaches the children.

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/processes.h"

namespace talvo::platform::testing {

class EnvProcesses : public Processes {
 public:
  void set(const std::string& name, const std::string& value);
  void unset(const std::string& name);
  // Every run so far, and the runs of one program (by its file name).
  int runs() const { return runs_.load(); }
  int runs_of(const std::string& file_name) const;
  // The environment each child gets.
  std::vector<std::string> environment() const;

  Result<ProcessOutput> run(const std::vector<std::string>& argv, const std::string& input,
                            const ProcessOptions& options = {}) override;
  Result<pid_t> launch(const std::vector<std::string>& argv,
                       const ProcessOptions& options = {}) override;
  Error kill(pid_t pid, int signal) override;

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::string> vars_;
  std::map<std::string, int> runs_by_name_;
  std::atomic<int> runs_{0};
};

}  // namespace talvo::platform::testing
