// The cookie store: Set-Cookie values (one per line) applied in turn. The
// Cookie header built from the map is always a valid header value, and
// session.json written from the map reads back as the same map.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "src/app/session_file.h"
#include "src/http/charset.h"
#include "src/http/cookies.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  talvo::http::CookieMap cookies;
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    talvo::http::apply_set_cookie(cookies, rest.substr(0, nl));
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
  }
  if (auto header = talvo::http::cookie_header(cookies)) {
    if (!talvo::http::is_valid_header_value(*header)) std::abort();
  }
  // Text that is not UTF-8 cannot go into JSON unchanged; the rest must.
  bool utf8 = true;
  for (const auto& [name, value] : cookies) {
    utf8 = utf8 && talvo::http::sanitize_utf8(name) == name &&
           talvo::http::sanitize_utf8(value) == value;
  }
  if (utf8 && talvo::app::parse_session(talvo::http::session_text(cookies)) != cookies)
    std::abort();
  return 0;
}
