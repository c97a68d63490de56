/*
 * Starts real children through systemProcesses(), replacing the environment in the caller's
 * options with one merged from the inherited variables and the test's own. run and launch build it
 * anew for each child, so set and unset affect only later starts. One mutex guards the variables
 * and the counts by name, while the total is atomic.
 */
#include "platform/testing/env_processes.h"

#include <filesystem>

extern char** environ;

namespace talvo::platform::testing {

void EnvProcesses::set(const std::string& name, const std::string& value) {
  std::lock_guard lock(mu_);
  vars_[name] = value;
}

void EnvProcesses::unset(const std::string& name) {
  std::lock_guard lock(mu_);
  vars_.erase(name);
}

int EnvProcesses::runs_of(const std::string& file_name) const {
  std::lock_guard lock(mu_);
  const auto it = runs_by_name_.find(file_name);
  return it == runs_by_name_.end() ? 0 : it->second;
}

std::vector<std::string> EnvProcesses::environment() const {
  std::vector<std::string> env;
  std::lock_guard lock(mu_);
  for (char** e = environ; *e; ++e) {
    const std::string entry(*e);
    if (entry.rfind("TALVO_PS_", 0) == 0) continue;
    // An inherited variable gives way to the test's own, so the child does not get the name twice;
    // for "LANG=C" the key compared is "LANG".
    if (vars_.count(entry.substr(0, entry.find('=')))) continue;
    env.push_back(entry);
  }
  for (const auto& [k, v] : vars_) env.push_back(k + "=" + v);
  return env;
}

Result<ProcessOutput> EnvProcesses::run(const std::vector<std::string>& argv,
                                        const std::string& input, const ProcessOptions& options) {
  // Counted before the start, so a failed start counts too.
  ++runs_;
  if (!argv.empty()) {
    std::lock_guard lock(mu_);
    ++runs_by_name_[std::filesystem::path(argv[0]).filename().string()];
  }
  ProcessOptions with_env = options;
  with_env.env = environment();
  return systemProcesses().run(argv, input, with_env);
}

Result<pid_t> EnvProcesses::launch(const std::vector<std::string>& argv,
                                   const ProcessOptions& options) {
  ProcessOptions with_env = options;
  with_env.env = environment();
  return systemProcesses().launch(argv, with_env);
}

Error EnvProcesses::kill(pid_t pid, int signal) { return systemProcesses().kill(pid, signal); }

}  // namespace talvo::platform::testing
