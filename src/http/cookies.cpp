/*
 * Keeps a map of session cookies in step with Set-Cookie headers and turns it into a Cookie header
 * or the JSON text of the session file. A Set-Cookie value is cut into its pair and its
 * attributes, and the attributes and the value together decide between erasing and storing. The
 * functions share no state and take no lock; the map belongs to the caller.
 */
#include "src/http/cookies.h"

#include <nlohmann/json.hpp>
#include <vector>

#include "platform/atomic_file.h"
#include "src/http/ascii.h"

namespace talvo::http {
namespace {

std::string_view trim_space_tab(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Compares bytes as they stand, so the attributes must arrive trimmed and lower-cased: "
// Max-Age=0" matches only once it has become "max-age=0".
bool is_expired(std::string_view value, const std::vector<std::string>& attributes) {
  if (value.empty()) return true;
  for (const std::string& a : attributes) {
    if (a == "max-age=0") return true;
    if (a.starts_with("expires=") && a.find("1970") != std::string::npos) return true;
  }
  return false;
}

}  // namespace

std::optional<std::string> cookie_header(const CookieMap& cookies) {
  if (cookies.empty()) return std::nullopt;
  std::string text;
  for (const auto& [name, value] : cookies) {
    if (!text.empty()) text += "; ";
    text += name;
    text += '=';
    text += value;
  }
  return text;
}

bool is_valid_header_value(std::string_view value) {
  for (unsigned char c : value) {
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  }
  return true;
}

bool apply_set_cookie(CookieMap& cookies, std::string_view header_value) {
  for (unsigned char c : header_value) {
    // The whole header is checked before the map is touched, so a refused one leaves the cookies
    // as they were.
    if ((c < 0x20 || c > 0x7E) && c != '\t') return false;
  }
  const size_t semicolon = header_value.find(';');
  const std::string_view first = header_value.substr(0, semicolon);
  // Only the first "=" separates: "a=b=c" gives the name "a" and the value "b=c".
  const size_t equals = first.find('=');
  if (equals == std::string_view::npos) return false;
  const std::string name(trim_space_tab(first.substr(0, equals)));
  const std::string_view value = trim_space_tab(first.substr(equals + 1));

  std::vector<std::string> attributes;
  if (semicolon != std::string_view::npos) {
    std::string_view rest = header_value.substr(semicolon + 1);
    for (;;) {
      const size_t next = rest.find(';');
      attributes.push_back(lower_ascii(trim_space_tab(rest.substr(0, next))));
      if (next == std::string_view::npos) break;
      rest.remove_prefix(next + 1);
    }
  }

  // Removing a cookie that was not stored erases nothing and so answers false.
  if (is_expired(value, attributes)) return cookies.erase(name) > 0;
  const auto it = cookies.find(name);
  if (it != cookies.end() && it->second == value) return false;
  cookies.insert_or_assign(name, std::string(value));
  return true;
}

std::string session_text(const CookieMap& cookies) {
  nlohmann::json object = nlohmann::json::object();
  for (const auto& [name, value] : cookies) object[name] = value;
  // With the replace handler, ill-formed UTF-8 in a cookie becomes U+FFFD; the default handler
  // would throw.
  return object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

bool write_session_file(const std::filesystem::path& file, const CookieMap& cookies) {
  // Owner-only from the start: the cookies are the account's session.
  return !talvo::platform::writeFileAtomically(file, session_text(cookies), 0600);
}

}  // namespace talvo::http
