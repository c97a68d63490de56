#pragma once

// UTF-8 and Unicode white space: the one encoder, the one strict reader of
// sequences and the one trim of both programs and the stand-ins. The
// standard's replacing decoder of text from outside sits with the HTTP
// charsets; decoders of other formats sit with the formats.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace talvo::platform {

// Appends a code point as UTF-8. The caller passes a scalar value (no
// surrogate, at most U+10FFFF).
inline void appendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// The length of the UTF-8 sequence starting at s[i], 0 when it is not the
// well-formed encoding of one scalar value (overlong forms, surrogates and
// code points beyond U+10FFFF are not). Decodes it into *cp when given.
inline std::size_t utf8SequenceAt(std::string_view s, std::size_t i, char32_t* cp = nullptr) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  if (c < 0x80) {
    if (cp != nullptr) *cp = c;
    return 1;
  }
  std::size_t n;
  char32_t v;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
    v = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    v = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    v = c & 0x07;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    v = (v << 6) | (b(i + k) & 0x3F);
  }
  if ((n == 3 && v < 0x800) || (n == 4 && (v < 0x10000 || v > 0x10FFFF))) return 0;
  if (v >= 0xD800 && v <= 0xDFFF) return 0;
  if (cp != nullptr) *cp = v;
  return n;
}

// One step through a text at byte offset i (i < s.size()), for readers that
// walk it in place: the code point and its length in bytes, or cp -1 and
// length 1 for a byte that does not start a well-formed sequence.
struct Utf8Step {
  std::int32_t cp;
  std::size_t len;
};

inline Utf8Step utf8StepAt(std::string_view s, std::size_t i) {
  char32_t cp = 0;
  const std::size_t n = utf8SequenceAt(s, i, &cp);
  if (n == 0) return {-1, 1};
  return {static_cast<std::int32_t>(cp), n};
}

inline bool isValidUtf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t n = utf8SequenceAt(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

// The code points of the text; each byte that does not start a well-formed
// sequence gives one U+FFFD.
inline std::u32string decodeUtf8(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp = 0;
    const std::size_t n = utf8SequenceAt(s, i, &cp);
    if (n == 0) {
      out += U'\uFFFD';
      ++i;
    } else {
      out += cp;
      i += n;
    }
  }
  return out;
}

inline std::string encodeUtf8(std::u32string_view s) {
  std::string out;
  for (char32_t c : s) appendUtf8(out, c);
  return out;
}

// Whether the code point has Unicode's White_Space property.
inline bool isUnicodeSpace(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Valid UTF-8 text without Unicode white space at either end. A byte that
// does not start a well-formed sequence counts as text.
inline std::string_view trimUnicodeSpace(std::string_view s) {
  std::size_t start = s.size();
  std::size_t end = 0;
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp = 0;
    std::size_t n = utf8SequenceAt(s, i, &cp);
    const bool space = n != 0 && isUnicodeSpace(cp);
    if (n == 0) n = 1;
    if (!space) {
      if (start == s.size()) start = i;
      end = i + n;
    }
    i += n;
  }
  if (start == s.size()) return s.substr(0, 0);
  return s.substr(start, end - start);
}

}  // namespace talvo::platform
