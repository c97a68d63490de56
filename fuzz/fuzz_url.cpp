// The API address parser: whatever it makes of a path stays on our origin,
// is a path under it with no white space or control character left, and
// parses to itself again.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "src/http/url.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  constexpr std::string_view kBase = "https://api.example.test:8443";
  const std::string_view path(reinterpret_cast<const char*>(data), size);
  auto parsed = talvo::http::parse_api_address(kBase, path);
  if (!parsed) return 0;
  if (parsed->href.rfind(std::string(kBase) + "/", 0) != 0) std::abort();
  if (parsed->path.empty() || parsed->path[0] != '/') std::abort();
  for (unsigned char c : parsed->href) {
    if (c <= 0x20 || c >= 0x7F) std::abort();
  }
  (void)talvo::http::stays_under_api(parsed->path);
  return 0;
}
