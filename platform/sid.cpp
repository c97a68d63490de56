/*
 * Converts between Linux user ids and the text of security identifiers. Parsing goes through one
 * strict splitter that yields numbers, from which the callers either rebuild canonical text or
 * match known patterns.
 */
#include "platform/sid.h"

#include <charconv>
#include <cstdint>
#include <vector>

namespace talvo::platform {
namespace {

std::optional<uint64_t> number(std::string_view s, uint64_t max) {
  // The largest 64-bit value has 20 digits; a number of that length that still overflows is caught
  // by from_chars.
  if (s.empty() || s.size() > 20) return std::nullopt;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || v > max) return std::nullopt;
  return v;
}

// The decimal parts after "S-1-": the authority, then the sub-authorities.
std::optional<std::vector<uint64_t>> parts(std::string_view text) {
  if (text.size() < 4 || (text[0] != 'S' && text[0] != 's') || text.substr(1, 3) != "-1-")
    return std::nullopt;
  std::vector<uint64_t> out;
  std::string_view rest = text.substr(4);
  while (true) {
    size_t dash = rest.find('-');
    // Without a further dash this takes all the rest. An empty piece, as in "S-1-5-", is refused
    // by number.
    std::string_view piece = rest.substr(0, dash);
    // The authority is 48 bits; each sub-authority 32 bits.
    auto v = number(piece, out.empty() ? 0xFFFFFFFFFFFFull : 0xFFFFFFFFull);
    if (!v) return std::nullopt;
    out.push_back(*v);
    if (dash == std::string_view::npos) break;
    rest = rest.substr(dash + 1);
  }
  // One authority and at most 15 sub-authorities.
  if (out.size() > 16) return std::nullopt;
  return out;
}

}  // namespace

std::string userSid(uid_t uid) { return "S-1-22-1-" + std::to_string(uid); }

std::optional<std::string> parseSid(std::string_view text) {
  auto p = parts(text);
  if (!p) return std::nullopt;
  // Printing the numbers afresh drops leading zeros and a small s: "s-1-05-018" becomes
  // "S-1-5-18".
  std::string out = "S-1";
  for (uint64_t v : *p) out += "-" + std::to_string(v);
  return out;
}

std::optional<uid_t> sidUid(std::string_view text) {
  auto p = parts(text);
  if (!p) return std::nullopt;
  // "S-1-22-1-1000" arrives here as 22, 1, 1000 and gives uid 1000.
  const auto& v = *p;
  // (uid_t)-1 is no user: it means "unchanged" to chown and friends.
  if (v.size() == 3 && v[0] == 22 && v[1] == 1 && v[2] != 0xFFFFFFFFull)
    return static_cast<uid_t>(v[2]);
  if (v.size() == 2 && v[0] == 5 && v[1] == 18) return 0;
  return std::nullopt;
}

}  // namespace talvo::platform
