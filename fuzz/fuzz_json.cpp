// The service's JSON reader: whatever it accepts, its writer writes back in a
// form the reader reads to the same text again.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "tunnel/json.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto value = tunnel::json::parse(text);
  if (!value) return 0;
  const std::string written = tunnel::json::write(*value);
  auto again = tunnel::json::parse(written);
  if (!again) std::abort();
  if (tunnel::json::write(*again) != written) std::abort();
  return 0;
}
