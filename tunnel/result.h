#pragma once

#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace tunnel {

// A failure as the service reports it: a text that callers may wrap with
// their own word ("config: ..."), plus the system error number when one
// caused it, so that wrapping keeps the cause inspectable.
struct Error {
  std::string text;
  int sys = 0;
};

// Either a value or an Error; what every fallible function of the service
// gives back instead of throwing.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::move(value)) {}
  Result(Error error) : v_(std::move(error)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() { return std::get<0>(v_); }
  const T& value() const { return std::get<0>(v_); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() { return value(); }
  const T& operator*() const { return value(); }

  const Error& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

// For operations without a value: empty means success.
using MaybeError = std::optional<Error>;

}  // namespace tunnel
