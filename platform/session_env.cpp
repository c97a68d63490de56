/*
 * Keeps a list of the variables this process set for itself and filters them out of the
 * environment that children get. The list is shared and guarded by a mutex, but the environment
 * itself is not.
 */
#include "platform/session_env.h"

#include <cstdlib>
#include <mutex>
#include <string_view>

extern char** environ;

namespace talvo::platform {

namespace {

// Built on first use, so it is ready even during static initialisation.
std::mutex& namesLock() {
  static std::mutex lock;
  return lock;
}

std::vector<std::string>& names() {
  static std::vector<std::string> set;
  return set;
}

}  // namespace

bool setForOwnUse(const char* name, const char* value) {
  if (std::getenv(name) != nullptr) return false;
  if (::setenv(name, value, 0) != 0) return false;
  std::lock_guard<std::mutex> hold(namesLock());
  names().emplace_back(name);
  return true;
}

std::vector<std::string> ownUseNames() {
  std::lock_guard<std::mutex> hold(namesLock());
  return names();
}

std::vector<std::string> sessionEnvironment() {
  // A copy, so the lock is not held during the walk below.
  const std::vector<std::string> own = ownUseNames();
  std::vector<std::string> out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    std::string_view name = entry.substr(0, entry.find('='));
    bool ours = false;
    for (const auto& n : own) ours = ours || n == name;
    if (!ours) out.emplace_back(entry);
  }
  return out;
}

}  // namespace talvo::platform
