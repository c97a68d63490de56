// session.json as read at start-up: whatever map it gives, written back and
// read again, is the same map.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "src/app/session_file.h"
#include "src/http/cookies.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto cookies = talvo::app::parse_session(text);
  if (talvo::app::parse_session(talvo::http::session_text(cookies)) != cookies) std::abort();
  return 0;
}
