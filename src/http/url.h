#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace talvo::http {

// An API address after URL parsing: what is sent (no fragment) and its path.
struct ApiAddress {
  std::string href;  // origin, path and query; the fragment is never sent
  std::string path;  // the serialized path, always beginning with "/"
};

// Joins `base` (our own "https://host:port", no path), "/api" and `path`
// (outside input) and parses the text by the WHATWG URL rules for a special
// scheme: leading and trailing C0 controls and spaces are stripped, tabs and
// newlines removed, "\" taken as "/", dot segments (also percent-encoded
// ones) resolved, and the path and query percent-encoded with their sets.
// Answers nullopt when the base is not an origin of that form.
std::optional<ApiAddress> parse_api_address(std::string_view base, std::string_view path);

// Whether a parsed path stays inside the API, "/api/" and below. A request
// leaving it would carry the session cookie to another part of the site.
bool stays_under_api(std::string_view parsed_path);

}  // namespace talvo::http
