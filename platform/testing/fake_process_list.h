#pragma once

// A stand-in for the machine's process list: the test sets the processes
// and their executable paths; every call is recorded and any can be made to
// fail through faults ("snapshot", "executablePath" with the pid as detail).

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/process_list.h"
#include "platform/testing/faults.h"

namespace talvo::platform::testing {

class FakeProcessList : public ProcessList {
 public:
  Faults faults;

  // Adds a process; a non-empty path is what executablePath answers for it.
  void add(pid_t pid, std::string name, std::string path = {},
           std::vector<std::string> aliases = {});
  void remove(pid_t pid);
  void clear();

  Result<std::vector<ProcessEntry>> snapshot() override;
  Result<std::string> executablePath(pid_t pid) override;

 private:
  mutable std::mutex mu_;
  std::vector<ProcessEntry> entries_;
  std::map<pid_t, std::string> paths_;
};

}  // namespace talvo::platform::testing
