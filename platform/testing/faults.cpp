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
  for (auto it = plans_.begin(); it != plans_.end(); ++it) {
    if (it->op != op) continue;
    if (it->remaining < 0) return it->error;
    if (it->remaining == 0) {
      Error e = it->error;
      plans_.erase(it);
      return e;
    }
    --it->remaining;
  }
  return {};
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
