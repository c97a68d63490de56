#include "src/http/url.h"

#include <vector>

#include "src/http/ascii.h"

namespace talvo::http {
namespace {

bool is_c0_or_space(unsigned char c) { return c <= 0x20; }
bool is_tab_or_newline(char c) { return c == '\t' || c == '\n' || c == '\r'; }

// The percent-encode sets of the URL Standard, as far as paths and the
// queries of special schemes need them.
bool in_c0_control_set(unsigned char c) { return c < 0x20 || c > 0x7E; }

bool in_query_set(unsigned char c) {
  return in_c0_control_set(c) || c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
}

bool in_special_query_set(unsigned char c) { return in_query_set(c) || c == '\''; }

bool in_path_set(unsigned char c) {
  return in_query_set(c) || c == '?' || c == '`' || c == '{' || c == '}';
}

void percent_encode(std::string& out, unsigned char c, bool (*in_set)(unsigned char)) {
  static constexpr char hex[] = "0123456789ABCDEF";
  if (!in_set(c)) {
    out += static_cast<char>(c);
    return;
  }
  out += '%';
  out += hex[c >> 4];
  out += hex[c & 0x0F];
}

bool is_single_dot(std::string_view s) { return s == "." || equals_ascii_ci(s, "%2e"); }

bool is_double_dot(std::string_view s) {
  return s == ".." || equals_ascii_ci(s, ".%2e") || equals_ascii_ci(s, "%2e.") ||
         equals_ascii_ci(s, "%2e%2e");
}

// Our base must be exactly scheme "://" authority, with nothing the parser
// would read as the start of a path, query or fragment.
bool is_plain_origin(std::string_view base) {
  const size_t sep = base.find("://");
  if (sep == std::string_view::npos || sep == 0) return false;
  const std::string_view authority = base.substr(sep + 3);
  if (authority.empty()) return false;
  for (unsigned char c : base) {
    if (is_c0_or_space(c) || c > 0x7E) return false;
  }
  return authority.find_first_of("/\\?#@") == std::string_view::npos;
}

}  // namespace

std::optional<ApiAddress> parse_api_address(std::string_view base, std::string_view path) {
  if (!is_plain_origin(base)) return std::nullopt;

  // The whole input is base + "/api" + path; since the base is a plain
  // origin, the stripping of leading controls never reaches the path and
  // the authority ends at the "/" of "/api".
  std::string rest("/api");
  for (char c : path) {
    if (!is_tab_or_newline(c)) rest += c;
  }
  while (!rest.empty() && is_c0_or_space(static_cast<unsigned char>(rest.back()))) rest.pop_back();

  std::vector<std::string> segments;
  std::string buffer;
  std::optional<std::string> query;
  size_t i = 1;  // the leading "/" of "/api" starts the path
  for (;; ++i) {
    const bool at_end = i >= rest.size();
    const char c = at_end ? '\0' : rest[i];
    if (at_end || c == '/' || c == '\\' || c == '?' || c == '#') {
      const bool slash = !at_end && (c == '/' || c == '\\');
      if (is_double_dot(buffer)) {
        if (!segments.empty()) segments.pop_back();
        if (!slash) segments.emplace_back();
      } else if (is_single_dot(buffer)) {
        if (!slash) segments.emplace_back();
      } else {
        segments.push_back(buffer);
      }
      buffer.clear();
      if (slash) continue;
      if (!at_end && c == '?') {
        query.emplace();
        for (++i; i < rest.size() && rest[i] != '#'; ++i) {
          percent_encode(*query, static_cast<unsigned char>(rest[i]), in_special_query_set);
        }
      }
      break;  // the end, or a fragment, which is never sent
    }
    percent_encode(buffer, static_cast<unsigned char>(c), in_path_set);
  }

  ApiAddress out;
  if (segments.empty()) segments.emplace_back();
  for (const std::string& s : segments) {
    out.path += '/';
    out.path += s;
  }
  out.href = std::string(base) + out.path;
  if (query) {
    out.href += '?';
    out.href += *query;
  }
  return out;
}

bool stays_under_api(std::string_view parsed_path) { return parsed_path.starts_with("/api/"); }

}  // namespace talvo::http
