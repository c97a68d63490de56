#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace talvo::http {

// The canonical name (lower case, as the WHATWG Encoding Standard writes it)
// of the encoding a label names; nullopt for a label that is not one of them.
// Surrounding ASCII white space is ignored and the match is case-insensitive.
std::optional<std::string_view> encoding_for_label(std::string_view label);

// The `charset` parameter of a Content-Type value, unquoted; nullopt when
// there is none.
std::optional<std::string> charset_parameter(std::string_view content_type);

// Decodes bytes in one encoding (a canonical name from encoding_for_label)
// to UTF-8; malformed sequences become U+FFFD. An unknown name reads as UTF-8.
std::string decode_text(std::string_view bytes, std::string_view encoding);

// Decodes a response body to UTF-8: a byte-order mark (UTF-8, UTF-16LE,
// UTF-16BE) decides and is removed; otherwise the Content-Type's charset
// label decides; otherwise, or for a label that names no encoding, UTF-8.
std::string decode_body(std::string_view bytes, std::string_view content_type);

// Text with every ill-formed UTF-8 sequence replaced by U+FFFD.
std::string sanitize_utf8(std::string_view bytes);

}  // namespace talvo::http
