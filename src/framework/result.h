#pragma once

#include <optional>
#include <string>
#include <utility>

namespace talvo::framework {

// A failure of a framework operation. `message` is its display text: what a
// command answers when it passes the failure on to the page.
struct Error {
  std::string message;
  const std::string& display() const { return message; }
};

inline Error fail(std::string message) { return Error{std::move(message)}; }

// Success with a value, or an Error. Deliberately small: value() on a
// failure and error() on a success are programming errors.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : value_(std::move(value)) {}      // NOLINT: implicit by design
  Result(Error error) : error_(std::move(error)) {}  // NOLINT: implicit by design

  bool ok() const { return value_.has_value(); }
  explicit operator bool() const { return ok(); }
  T& value() & { return *value_; }
  const T& value() const& { return *value_; }
  T&& value() && { return std::move(*value_); }
  const Error& error() const { return *error_; }

 private:
  std::optional<T> value_;
  std::optional<Error> error_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : error_(std::move(error)) {}  // NOLINT: implicit by design

  bool ok() const { return !error_.has_value(); }
  explicit operator bool() const { return ok(); }
  const Error& error() const { return *error_; }

 private:
  std::optional<Error> error_;
};

using Status = Result<void>;

}  // namespace talvo::framework
