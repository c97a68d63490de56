/*
 * Reads a verb's command line and writes its answer to standard output. Flags are registered first
 * with text and toggle; parse then overwrites their values in place and keeps the remaining
 * arguments as positional ones. Output goes through printText, which reports success only after a
 * flush; printJSON builds on it, and failMessage on printJSON before it ends the process.
 */
#include "tunnel/cli.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace tunnel {
namespace {

bool parseBool(std::string_view s, bool& out) {
  for (const char* t : {"1", "t", "T", "true", "TRUE", "True"}) {
    if (s == t) return out = true, true;
  }
  for (const char* f : {"0", "f", "F", "false", "FALSE", "False"}) {
    if (s == f) return out = false, true;
  }
  return false;
}

}  // namespace

void FlagSet::text(const std::string& name, std::string def, std::string help) {
  flags_[name] = Flag{false, def, std::move(help), def};
}

void FlagSet::toggle(const std::string& name, std::string help) {
  flags_[name] = Flag{true, "", std::move(help), "false"};
}

FlagSet::Outcome FlagSet::parse(const std::vector<std::string>& args) {
  size_t i = 0;
  for (; i < args.size(); ++i) {
    std::string_view a = args[i];
    // A lone "-" is too short to be a flag: it ends parsing and stays the first positional
    // argument, while "--" is dropped.
    if (a.size() < 2 || a[0] != '-') break;
    if (a == "--") {
      ++i;
      break;
    }
    std::string_view body = a.substr(a[1] == '-' ? 2 : 1);
    if (body.empty() || body[0] == '-' || body[0] == '=') {
      complaint_ = "bad flag syntax: " + std::string(a);
      return Outcome::Error;
    }
    std::string name(body.substr(0, body.find('=')));
    bool hasValue = body.find('=') != std::string_view::npos;
    std::string value = hasValue ? std::string(body.substr(body.find('=') + 1)) : "";
    auto it = flags_.find(name);
    if (it == flags_.end()) {
      if (name == "h" || name == "help") return Outcome::Help;
      complaint_ = "flag provided but not defined: -" + name;
      return Outcome::Error;
    }
    Flag& f = it->second;
    if (f.isSwitch) {
      // A switch never takes the next argument as its value: "-x false" turns x on and leaves
      // "false" as a positional argument.
      bool v = true;
      if (hasValue && !parseBool(value, v)) {
        complaint_ = "invalid boolean value \"" + value + "\" for -" + name;
        return Outcome::Error;
      }
      f.value = v ? "true" : "false";
      continue;
    }
    if (!hasValue) {
      if (i + 1 >= args.size()) {
        complaint_ = "flag needs an argument: -" + name;
        return Outcome::Error;
      }
      // The next argument is taken whatever it looks like, even with a leading dash; the increment
      // keeps the loop from reading it again as a flag.
      value = args[++i];
    }
    f.value = value;
  }
  positional_.assign(args.begin() + static_cast<long>(i), args.end());
  return Outcome::Ok;
}

std::string FlagSet::usage() const {
  std::string out = "Usage of " + verb_ + ":\n";
  for (const auto& [name, f] : flags_) {
    out += "  -" + name + (f.isSwitch ? "" : " string") + "\n    \t" + f.help;
    if (!f.def.empty()) out += " (default \"" + f.def + "\")";
    out += "\n";
  }
  return out;
}

bool printText(std::string_view text) {
  // Cleared first, so that an errno left by an earlier call is not reported as the reason for this
  // write's failure.
  errno = 0;
  const bool written = std::fwrite(text.data(), 1, text.size(), stdout) == text.size();
  // The answer is often still in the buffer: only the flush reaches the
  // file, and only it can say that the file is full.
  const bool flushed = std::fflush(stdout) == 0;
  if (written && flushed && !std::ferror(stdout)) return true;
  const int err = errno;
  std::fprintf(stderr, "write standard output: %s\n",
               err != 0 ? std::strerror(err) : "write error");
  std::fflush(stderr);
  return false;
}

bool printJSON(const json::Out& value) {
  std::string line = json::dump(value).value_or("");
  line += '\n';
  return printText(line);
}

void failMessage(int code, const std::string& message) {
  printJSON(json::sortedObject({{"error", message}, {"ok", false}}));
  std::fflush(stdout);
  // _Exit does not flush the stdio buffers, so the answer has to be out before this call.
  std::_Exit(code);
}

}  // namespace tunnel
