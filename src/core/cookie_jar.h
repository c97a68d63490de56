#pragma once

#include <map>
#include <mutex>
#include <string>

namespace talvo::core {

// The cookie map of the session, ordered by name, behind its own lock.
struct CookieJar {
  std::mutex lock;
  std::map<std::string, std::string> values;
};

}  // namespace talvo::core
