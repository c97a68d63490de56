// The charset decoders: every encoding turns any bytes into valid UTF-8.
// The first byte picks the encoding (or a Content-Type for decode_body).

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "src/http/charset.h"

namespace {

constexpr const char* kEncodings[] = {
    "utf-8",          "utf-16le",     "utf-16be",     "ibm866",       "iso-8859-2",
    "iso-8859-6",     "iso-8859-8-i", "iso-8859-16",  "koi8-u",       "macintosh",
    "windows-874",    "windows-1252", "windows-1253", "windows-1255", "windows-1256",
    "x-mac-cyrillic", "gbk",          "gb18030",      "big5",         "euc-jp",
    "iso-2022-jp",    "shift_jis",    "euc-kr",       "replacement",  "x-user-defined",
};

void mustBeUtf8(const std::string& text) {
  if (talvo::http::sanitize_utf8(text) != text) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
  constexpr std::size_t n = sizeof kEncodings / sizeof kEncodings[0];
  if (data[0] < n) {
    mustBeUtf8(talvo::http::decode_text(bytes, kEncodings[data[0]]));
  } else if (data[0] < 2 * n) {
    mustBeUtf8(talvo::http::decode_body(
        bytes, std::string("text/plain; charset=") + kEncodings[data[0] - n]));
  } else {
    // The rest of the input up to a NUL is the Content-Type, then the body.
    const auto nul = bytes.find('\0');
    if (nul == std::string_view::npos) return 0;
    mustBeUtf8(talvo::http::decode_body(bytes.substr(nul + 1), bytes.substr(0, nul)));
    (void)talvo::http::charset_parameter(bytes.substr(0, nul));
  }
  return 0;
}
