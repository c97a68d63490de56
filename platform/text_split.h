#pragma once

// Splitting text at separator characters, for the readers of paths, lines
// and small configuration files.

#include <string_view>
#include <vector>

namespace talvo::platform {

// The pieces of text between any of the separators, empty pieces kept; a
// separator at the end starts no further piece, and empty text has none.
// The pieces view text.
inline std::vector<std::string_view> splitAt(std::string_view text, std::string_view separators) {
  std::vector<std::string_view> pieces;
  size_t i = 0;
  while (i < text.size()) {
    size_t j = text.find_first_of(separators, i);
    if (j == std::string_view::npos) j = text.size();
    pieces.push_back(text.substr(i, j - i));
    i = j + 1;
  }
  return pieces;
}

}  // namespace talvo::platform
