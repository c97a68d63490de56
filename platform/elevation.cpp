/*
 * Finds out which user a process serves, from the PKEXEC_UID variable or from the Uid line of
 * /proc/<pid>/status. Both texts go through one strict decimal parser, so a malformed value gives
 * no uid instead of a wrong one.
 */
#include "platform/elevation.h"

#include <charconv>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

namespace talvo::platform {
namespace {

// A uid in decimal without sign or blanks; (uid_t)-1 is no user.
std::optional<uid_t> parseUid(std::string_view text) {
  // Ten digits are enough for 4294967295, the largest 32-bit value. That value is itself refused
  // below, so 4294967294 is the highest uid accepted.
  if (text.empty() || text.size() > 10) return std::nullopt;
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || v >= 0xFFFFFFFFull)
    return std::nullopt;
  return static_cast<uid_t>(v);
}

}  // namespace

std::optional<PkexecCaller> pkexecCaller() {
  const char* value = std::getenv("PKEXEC_UID");
  if (value == nullptr) return std::nullopt;
  return PkexecCaller{parseUid(value)};
}

std::optional<uid_t> processRealUid(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    // "Uid:\t<real>\t<effective>\t<saved>\t<filesystem>"
    if (line.rfind("Uid:", 0) != 0) continue;
    std::istringstream fields(line.substr(4));
    std::string real;
    if (!(fields >> real)) return std::nullopt;
    return parseUid(real);
  }
  return std::nullopt;
}

}  // namespace talvo::platform
