#pragma once

// What every fake of the platform layer shares: a record of the calls made
// to it, in order, and failures planted on demand. A test says which call
// of which operation fails and how ("the second add_route fails with
// EEXIST"); the fake asks hit() at the start of each operation and, when an
// error comes back, fails with it without doing anything else.

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace talvo::platform::testing {

class Faults {
 public:
  // The nth later call (1 = the next one) of op fails with error; nth 0
  // makes every later call fail. Plans for one op each count every call;
  // when two fall on the same call, the one planted first gives the error.
  void failOn(std::string op, Error error, int nth = 1);
  // Forgets planted failures (not the record of calls).
  void clearFailures();

  // Records "op" (or "op detail") and gives the planted error, if this call
  // is one; otherwise an empty Error.
  Error hit(std::string_view op, std::string_view detail = {});

  // Every call so far, in order, as "op" or "op detail".
  std::vector<std::string> calls() const;
  // How many calls of op there were.
  int count(std::string_view op) const;

 private:
  struct Plan {
    std::string op;
    Error error;
    int remaining;  // calls to let through first; -1: every call fails
  };
  mutable std::mutex mu_;
  std::vector<Plan> plans_;
  std::vector<std::string> calls_;
};

}  // namespace talvo::platform::testing
