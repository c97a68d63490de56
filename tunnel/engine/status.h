#pragma once

#include <string>
#include <utility>

namespace talvo::engine {

// The engine's error value: empty message means success. Hot paths return it
// by value; it carries no allocation when ok.
class Status {
 public:
  Status() = default;
  static Status Error(std::string message) { return Status(std::move(message)); }
  bool ok() const { return message_.empty(); }
  explicit operator bool() const { return ok(); }
  const std::string& message() const { return message_; }

 private:
  explicit Status(std::string message) : message_(std::move(message)) {}
  std::string message_;
};

}  // namespace talvo::engine
