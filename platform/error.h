#pragma once

// The one error value of platform calls: what kind of failure it was (for
// callers to branch on), the errno when the OS gave one, and a text for logs
// and messages that names what was being done ("open /run/talvo: ...").

#include <cerrno>
#include <string>
#include <utility>
#include <variant>

namespace talvo::platform {

enum class Errc {
  None,
  NotFound,     // no such file, process, link, route or name
  Exists,       // it is there already
  Denied,       // not permitted (an access check of ours or the OS's)
  Busy,         // in use, or a queue stayed full
  Timeout,      // a deadline passed
  Invalid,      // the input can never work (a bad name, a non-regular file)
  TooLarge,     // over a size cap
  Unsupported,  // the facility is missing here (no TUN node, no resolver)
  Untrusted,    // the other end is not who it must be
  Closed,       // the object was closed, or the other end went away
  Eof,          // the other end closed before anything arrived
  System,       // any other failure of a system call (sys holds errno)
};

struct Error {
  Errc code = Errc::None;
  int sys = 0;
  std::string text;

  explicit operator bool() const { return code != Errc::None; }

  // An error from errno `e` for the operation `what`: the code follows the
  // errno (ENOENT is NotFound, EACCES/EPERM Denied, ...), the text is
  // "<what>: <strerror>".
  static Error fromErrno(int e, std::string what);
  static Error make(Errc code, std::string text) { return Error{code, 0, std::move(text)}; }
};

// A value or the error that prevented it.
template <class T>
class Result {
 public:
  Result(T value) : v_(std::move(value)) {}
  Result(Error error) : v_(std::move(error)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &std::get<0>(v_); }
  const T* operator->() const { return &std::get<0>(v_); }
  T& operator*() & { return std::get<0>(v_); }
  const Error& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

}  // namespace talvo::platform
