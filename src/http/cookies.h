#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace talvo::http {

// Cookie name to value, ordered by name in ascending byte order.
using CookieMap = std::map<std::string, std::string>;

// The Cookie header's text: every pair as name "=" value, in map order,
// joined by "; ". Nullopt for an empty map.
std::optional<std::string> cookie_header(const CookieMap& cookies);

// Whether a text may stand as a header value as it is: no control character
// other than tab (so no CR or LF that would start a header of its own).
bool is_valid_header_value(std::string_view value);

// Applies one Set-Cookie header value to the map; answers whether the map
// changed. Domain, path, expiry and flags are not kept: a cookie is either
// stored by name or removed (empty value, "max-age=0", a 1970 expiry).
bool apply_set_cookie(CookieMap& cookies, std::string_view header_value);

// The text of session.json: one compact JSON object of strings, members in
// name order, no byte-order mark, no trailing newline; "{}" when empty. The
// program reads it back once, at start-up.
std::string session_text(const CookieMap& cookies);

// Replaces session.json with the map's text so that a reader never sees a
// torn file: a temporary file beside it, readable and writable by its owner
// only, written and flushed, then renamed over it. Answers false when any
// step failed; the temporary file is then removed.
bool write_session_file(const std::filesystem::path& file, const CookieMap& cookies);

}  // namespace talvo::http
