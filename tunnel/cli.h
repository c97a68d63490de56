#pragma once

#include <cstdio>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "tunnel/format.h"
#include "tunnel/json.h"

namespace tunnel {

// The flags of one verb: one or two leading dashes, a text flag's value
// after "=" or in the next argument, a switch on when named (or "=true"),
// parsing ending at the first argument that is not a flag or after "--".
class FlagSet {
 public:
  explicit FlagSet(std::string verb) : verb_(std::move(verb)) {}

  void text(const std::string& name, std::string def, std::string help);
  void toggle(const std::string& name, std::string help);

  enum class Outcome { Ok, Help, Error };
  // On Error, complaint holds the one-line reason.
  Outcome parse(const std::vector<std::string>& args);

  const std::string& value(const std::string& name) const { return flags_.at(name).value; }
  bool on(const std::string& name) const { return flags_.at(name).value == "true"; }
  const std::vector<std::string>& positional() const { return positional_; }
  const std::string& complaint() const { return complaint_; }
  // A heading with the verb, then each flag in name order with its help
  // text and its default when that is not empty.
  std::string usage() const;

 private:
  struct Flag {
    bool isSwitch = false;
    std::string def;
    std::string help;
    std::string value;
  };
  std::string verb_;
  std::map<std::string, Flag> flags_;
  std::vector<std::string> positional_;
  std::string complaint_;
};

// Writes one value as compact JSON and a newline to standard output; a
// value that cannot be written gives an empty line. False when the line did
// not reach standard output (a write or the flush failed), after a note on
// standard error.
bool printJSON(const json::Out& value);

// Writes text to standard output and flushes it; false (after a note on
// standard error) when that failed.
bool printText(std::string_view text);

// Prints {"error": <message>, "ok": false} and ends the process at once with
// the exit code; no clean-up runs.
[[noreturn]] void failMessage(int code, const std::string& message);

template <class... A>
[[noreturn]] void fail(int code, std::string_view fmt, const A&... args) {
  failMessage(code, format(fmt, args...));
}

}  // namespace tunnel
