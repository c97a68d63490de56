#pragma once

// Processes that a test starts and ends by hand, to be watched: watch()
// finds only a running one (NotFound otherwise, as for a process that has
// gone), and end() wakes every wait on it. Operation: watch (the detail is
// the pid).

#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>

#include "platform/process_watch.h"
#include "platform/testing/faults.h"

namespace talvo::platform::testing {

class FakeProcessWatcher : public ProcessWatcher {
 public:
  Faults faults;

  void start(pid_t pid);
  void end(pid_t pid);
  bool running(pid_t pid) const;

  Result<std::unique_ptr<ExitWatch>> watch(pid_t pid) override;

  // What the watches share with the watcher.
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::set<pid_t> running;
  };

 private:
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace talvo::platform::testing
