#include "platform/testing/faults.h"

#include <algorithm>

namespace talvo::platform::testing {

void Faults::failOn(std::string op, Error error, int nth) {
  std::lock_guard lock(mu_);
  plans_.push_back({std::move(op), std::move(error), nth <= 0 ? -1 : nth - 1});
}

void Faults::clearFailures() {
  std::lock_guard lock(mu_);
  plans_.clear();
}

Error Faults::hit(std::string_view op, std::string_view detail) {
  std::lock_guard lock(mu_);
  std::string entry(op);
  if (!detail.empty()) {
    entry += ' ';
    entry += detail;
  }
  calls_.push_back(std::move(entry));
  // Every call counts for every plan of its op; when several fall on this
  // call, the one planted first gives the error, and the counted ones are
  // used up.
  Error result;
  for (auto it = plans_.begin(); it != plans_.end();) {
    if (it->op != op) {
      ++it;
      continue;
    }
    if (it->remaining > 0) {
      --it->remaining;
      ++it;
      continue;
    }
    if (!result) result = it->error;
    it = it->remaining == 0 ? plans_.erase(it) : std::next(it);
  }
  return result;
}

std::vector<std::string> Faults::calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

int Faults::count(std::string_view op) const {
  std::lock_guard lock(mu_);
  return static_cast<int>(std::count_if(calls_.begin(), calls_.end(), [&](const std::string& c) {
    return c == op ||
           (c.size() > op.size() && c.compare(0, op.size(), op) == 0 && c[op.size()] == ' ');
  }));
}

}  // namespace talvo::platform::testing
