#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <string_view>

namespace talvo::app {

// The cookie map as session.json holds it: exactly one JSON object whose
// member values are all strings, with only space, tab, line feed and carriage
// return around it; a repeated name keeps its later value. Anything else (a
// byte-order mark, invalid UTF-8, another value, a non-string member, text
// after the object) gives an empty map.
std::map<std::string, std::string> parse_session(std::string_view text);

// Reads the file and parses it as above. A missing, unreadable or
// non-regular file gives an empty map; the file is never changed.
std::map<std::string, std::string> read_session_file(const std::filesystem::path& file);

}  // namespace talvo::app
