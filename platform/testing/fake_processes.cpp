/*
 * Records runs, launches and kills and starts nothing real. A planted failure returns before the
 * call reaches these lists, so runs, launches and kills show only calls that got past faults.
 */
#include "platform/testing/fake_processes.h"

namespace talvo::platform::testing {

Result<ProcessOutput> FakeProcesses::run(const std::vector<std::string>& argv,
                                         const std::string& input, const ProcessOptions& options) {
  Call call{argv, input, options};
  if (auto e = faults.hit("run", argv.empty() ? "" : argv[0])) return e;
  Handler h;
  {
    std::lock_guard lock(mu_);
    runs_.push_back(call);
    // The handler is copied under the lock but called after it is released, so it can itself use
    // runs() or kill() without deadlock.
    h = handler;
  }
  if (h) return h(call);
  return ProcessOutput{0, 0, {}, {}};
}

Result<pid_t> FakeProcesses::launch(const std::vector<std::string>& argv,
                                    const ProcessOptions& options) {
  if (auto e = faults.hit("launch", argv.empty() ? "" : argv[0])) return e;
  std::lock_guard lock(mu_);
  launches_.push_back({argv, {}, options});
  // Pids count up from 4000, one for each launch that succeeds.
  return nextPid_++;
}

Error FakeProcesses::kill(pid_t pid, int signal) {
  if (auto e = faults.hit("kill", std::to_string(pid))) return e;
  std::lock_guard lock(mu_);
  kills_.emplace_back(pid, signal);
  return {};
}

std::vector<FakeProcesses::Call> FakeProcesses::runs() const {
  std::lock_guard lock(mu_);
  return runs_;
}

std::vector<FakeProcesses::Call> FakeProcesses::launches() const {
  std::lock_guard lock(mu_);
  return launches_;
}

std::vector<std::pair<pid_t, int>> FakeProcesses::kills() const {
  std::lock_guard lock(mu_);
  return kills_;
}

}  // namespace talvo::platform::testing
