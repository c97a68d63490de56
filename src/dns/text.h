#pragma once

// Small text helpers of game DNS mode: Unicode white space, code points.

#include <string>
#include <string_view>
#include <vector>

namespace talvo::dns {

// The code points of UTF-8 text; each ill-formed sequence gives U+FFFD.
std::vector<char32_t> code_points(std::string_view utf8);
void append_utf8(std::string& out, char32_t cp);

// Whether the code point has Unicode's White_Space property.
bool is_unicode_space(char32_t cp);

// The text without Unicode white space at either end (text made valid
// UTF-8 first).
std::string trim_unicode(std::string_view utf8);

}  // namespace talvo::dns
