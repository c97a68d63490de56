/*
 * Answers process queries from a list of entries and a separate map from pid to path, both under
 * one mutex. Faults are asked before the lock is taken.
 */
#include "platform/testing/fake_process_list.h"

#include <algorithm>

namespace talvo::platform::testing {

void FakeProcessList::add(pid_t pid, std::string name, std::string path,
                          std::vector<std::string> aliases) {
  std::lock_guard lock(mu_);
  entries_.push_back(ProcessEntry{pid, 1, std::move(name), std::move(aliases)});
  // Without a path the process still shows in snapshot, but executablePath answers NotFound for
  // it, the same as for an unknown pid.
  if (!path.empty()) paths_[pid] = std::move(path);
}

void FakeProcessList::remove(pid_t pid) {
  std::lock_guard lock(mu_);
  // Drops every entry with this pid, should it have been added more than once.
  std::erase_if(entries_, [pid](const ProcessEntry& e) { return e.pid == pid; });
  paths_.erase(pid);
}

void FakeProcessList::clear() {
  std::lock_guard lock(mu_);
  entries_.clear();
  paths_.clear();
}

Result<std::vector<ProcessEntry>> FakeProcessList::snapshot() {
  if (auto e = faults.hit("snapshot")) return e;
  std::lock_guard lock(mu_);
  return entries_;
}

Result<std::string> FakeProcessList::executablePath(pid_t pid) {
  if (auto e = faults.hit("executablePath", std::to_string(pid))) return e;
  std::lock_guard lock(mu_);
  auto it = paths_.find(pid);
  if (it == paths_.end()) return Error::make(Errc::NotFound, "no process " + std::to_string(pid));
  return it->second;
}

}  // namespace talvo::platform::testing
