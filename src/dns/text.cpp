/*
 * Turns outside bytes into valid UTF-8 before the platform helpers decode or trim them.
 */
#include "src/dns/text.h"

#include "platform/utf8.h"
#include "src/http/charset.h"

namespace talvo::dns {

std::u32string code_points(std::string_view bytes) {
  return platform::decodeUtf8(http::sanitize_utf8(bytes));
}

std::string trim_unicode(std::string_view bytes) {
  return std::string(platform::trimUnicodeSpace(http::sanitize_utf8(bytes)));
}

}  // namespace talvo::dns
