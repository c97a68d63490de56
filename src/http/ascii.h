#pragma once

// ASCII-only case handling: HTTP names, labels and suffixes are compared
// without regard to ASCII case and without any locale.

#include <string>
#include <string_view>

namespace talvo::http {

constexpr char ascii_lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}
constexpr char ascii_upper(char c) {
  return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

inline std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

constexpr bool starts_with_ascii_ci(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (ascii_lower(s[i]) != ascii_lower(prefix[i])) return false;
  }
  return true;
}

constexpr bool equals_ascii_ci(std::string_view a, std::string_view b) {
  return a.size() == b.size() && starts_with_ascii_ci(a, b);
}

}  // namespace talvo::http
