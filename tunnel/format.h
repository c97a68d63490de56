#pragma once

#include <array>
#include <concepts>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tunnel/result.h"

namespace tunnel {

// One argument of a printf-style message: a text, a whole number, a list of
// texts or an error.
class Arg {
 public:
  enum class Kind { Text, Signed, Unsigned, List };

  Arg(std::string_view s) : kind_(Kind::Text), text_(s) {}
  Arg(const char* s) : kind_(Kind::Text), text_(s) {}
  Arg(const std::string& s) : kind_(Kind::Text), text_(s) {}
  Arg(const Error& e) : kind_(Kind::Text), text_(e.text) {}
  Arg(const std::vector<std::string>& l) : kind_(Kind::List), list_(&l) {}
  template <std::signed_integral I>
  Arg(I v) : kind_(Kind::Signed), i_(v) {}
  template <std::unsigned_integral U>
  Arg(U v) : kind_(Kind::Unsigned), u_(v) {}

  // The text of the argument as %s, %v and %d show it.
  std::string plain() const;
  Kind kind() const { return kind_; }
  std::string_view text() const { return text_; }

 private:
  Kind kind_;
  std::string_view text_;
  const std::vector<std::string>* list_ = nullptr;
  int64_t i_ = 0;
  uint64_t u_ = 0;
};

// Formats a message with the verbs the service's messages use: %s and %v
// (a text, a number, an error's text, or a list as "[a b]"), %d (a number),
// %q (a text quoted and escaped), %w (a wrapped error's text), %% (a percent
// sign). A verb without an argument shows "%!v(MISSING)".
std::string formatv(std::string_view fmt, std::span<const Arg> args);

template <class... A>
std::string format(std::string_view fmt, const A&... args) {
  std::array<Arg, sizeof...(A)> list{Arg(args)...};
  return formatv(fmt, list);
}

namespace detail {
inline void keepCause(Error& e, const Error& cause) {
  if (e.sys == 0) e.sys = cause.sys;
}
template <class T>
void keepCause(Error&, const T&) {}
}  // namespace detail

// An Error whose text is the formatted message; with a %w argument the first
// wrapped error's system error number is kept.
template <class... A>
Error errorf(std::string_view fmt, const A&... args) {
  Error e{format(fmt, args...), 0};
  (detail::keepCause(e, args), ...);
  return e;
}

}  // namespace tunnel
