#pragma once

// Text from outside as game DNS mode reads it: made valid UTF-8 first, then
// taken apart with the platform's helpers (platform/utf8.h).

#include <string>
#include <string_view>

namespace talvo::dns {

// The code points of UTF-8 text; each ill-formed sequence gives U+FFFD.
std::u32string code_points(std::string_view utf8);

// The text without Unicode white space at either end (text made valid
// UTF-8 first).
std::string trim_unicode(std::string_view utf8);

}  // namespace talvo::dns
