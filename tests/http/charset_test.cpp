/*
 * Pins down how a response body in some charset becomes UTF-8 text. The tests follow the steps in
 * order: a label is resolved to an encoding name, the charset parameter is pulled out of a
 * Content-Type value, and a body is decoded from its bytes and that header value together. The
 * last test covers repair of UTF-8 that is already the target encoding but malformed. Each test is
 * a table of inputs and expected results, with no state shared between them.
 */
#include "src/http/charset.h"

#include <gtest/gtest.h>

namespace talvo::http {
namespace {

// U+FFFD in UTF-8. Expected texts are built from it, so the number of copies in a row states how
// many separate errors the decoder must report.
const std::string kFffd = "\xEF\xBF\xBD";

TEST(HttpCharset, LabelsNameTheirEncodings) {
  // Labels match without regard to case and with surrounding blanks trimmed, as " UTF8\t" shows.
  // Several labels deliberately resolve to a different encoding from the one they name: latin1 and
  // ascii give windows-1252, and gb2312 gives gbk.
  const std::pair<const char*, const char*> cases[] = {
      {"utf-8", "utf-8"},
      {" UTF8\t", "utf-8"},
      {"unicode-1-1-utf-8", "utf-8"},
      {"latin1", "windows-1252"},
      {"ISO-8859-1", "windows-1252"},
      {"ascii", "windows-1252"},
      {"cp1256", "windows-1256"},
      {"Windows-1256", "windows-1256"},
      {"x-cp1256", "windows-1256"},
      {"iso-8859-6-i", "iso-8859-6"},
      {"logical", "iso-8859-8-i"},
      {"tis-620", "windows-874"},
      {"iso-8859-9", "windows-1254"},
      {"gb2312", "gbk"},
      {"big5-hkscs", "big5"},
      {"ms932", "shift_jis"},
      {"korean", "euc-kr"},
      {"utf-16", "utf-16le"},
      {"unicodefffe", "utf-16be"},
      {"iso-2022-kr", "replacement"},
      {"x-user-defined", "x-user-defined"},
      {"koi", "koi8-r"},
      {"x-mac-ukrainian", "x-mac-cyrillic"},
      {"iso-8859-16", "iso-8859-16"},
  };
  for (const auto& [label, encoding] : cases) {
    // The fatal check comes first because the next line dereferences the optional.
    ASSERT_TRUE(encoding_for_label(label).has_value()) << label;
    EXPECT_EQ(*encoding_for_label(label), encoding) << label;
  }
  // Near misses must not match: "latin-1" is unknown although "latin1" is a label, and a trailing
  // x spoils "windows-1256x".
  for (const char* unknown : {"", "utf-7", "utf-32", "windows-1256x", "latin-1", "iso-8859-12"}) {
    EXPECT_FALSE(encoding_for_label(unknown).has_value()) << unknown;
  }
}

TEST(HttpCharset, ContentTypeParameter) {
  // Quoted values lose their quotes and backslash escapes, so the header text "a\"b" yields the
  // three characters a"b. A charset without "=" counts as absent, the same as no parameter at all.
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"application/json; charset=windows-1256", "windows-1256"},
      {"application/json;CHARSET=\"utf-16le\"", "utf-16le"},
      {"text/plain; format=flowed; charset=koi8-r ; x=y", "koi8-r"},
      {"text/plain; charset=\"a\\\"b\"", "a\"b"},
      {"text/plain; charset", std::nullopt},
      {"application/json", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [value, charset] : cases) EXPECT_EQ(charset_parameter(value), charset) << value;
}

TEST(HttpCharset, DecodesBodiesByLabelAndByteOrderMark) {
  struct Case {
    // A std::string, not a C string, because UTF-16 bodies contain zero bytes. Those rows pass an
    // explicit length; without it "\x41\x00\x3D\xD8" would end after its first byte.
    std::string bytes;
    const char* content_type;
    std::string text;
  };
  // "سلام" in windows-1256, UTF-16LE and UTF-16BE.
  const std::string salam = "\xD8\xB3\xD9\x84\xD8\xA7\xD9\x85";
  // A byte order mark beats the declared charset and is dropped from the text: FF FE wins over
  // charset=utf-8 and the rest is read as UTF-16LE, where 33 06 is U+0633. An unknown or absent
  // label means UTF-8, so the windows-1256 bytes D3 E1 turn into two replacement characters. Under
  // the replacement encoding the whole of "abc" gives one U+FFFD, but an empty body stays empty.
  const Case cases[] = {
      {"{\"m\":\"\xD3\xE1\xC7\xE3\"}", "application/json; charset=windows-1256",
       "{\"m\":\"" + salam + "\"}"},
      {"\xD3\xE1", "application/json; charset=cp1256", "\xD8\xB3\xD9\x84"},
      {"\xD3\xE1", "application/json; charset=no-such-label", kFffd + kFffd},
      {"\xD3\xE1", "application/json", kFffd + kFffd},
      {"\xEF\xBB\xBF{}", "application/json; charset=windows-1256", "{}"},
      {std::string("\xFF\xFE\x33\x06\x44\x06", 6), "application/json; charset=utf-8",
       "\xD8\xB3\xD9\x84"},
      {std::string("\xFE\xFF\x06\x33\x06\x44", 6), "", "\xD8\xB3\xD9\x84"},
      {std::string("\x33\x06", 2), "text/plain; charset=utf-16", "\xD8\xB3"},
      {std::string("\x06\x33\x06", 3), "text/plain; charset=utf-16be", "\xD8\xB3" + kFffd},
      {std::string("\x00\xD8\x41\x00", 4), "text/plain; charset=utf-16le", kFffd + "A"},
      // A lead surrogate cut off by the end, with or without a last odd byte.
      {std::string("\x3D\xD8\x41", 3), "text/plain; charset=utf-16le", kFffd},
      {std::string("\x41\x00\x3D\xD8", 4), "text/plain; charset=utf-16le", "A" + kFffd},
      {std::string("\xD8\x3D", 2), "text/plain; charset=utf-16be", kFffd},
      {std::string("\x3D\xD8\x00\xDE", 4), "text/plain; charset=utf-16le", "\xF0\x9F\x98\x80"},
      {"\x80\xE9", "text/plain; charset=latin1", "\xE2\x82\xAC\xC3\xA9"},
      {"\xC1", "text/plain; charset=koi8-r", "\xD0\xB0"},
      // Bytes where ICU's tables and the standard's indexes part ways.
      {"\xAE\xBE\xC1", "text/plain; charset=koi8-u", "\xD1\x9E\xD0\x8E\xD0\xB0"},
      {"\xA1\xDB\xFF\xFB", "text/plain; charset=windows-874",
       "\xE0\xB8\x81" + kFffd + kFffd + "\xE0\xB9\x9B"},
      {"\xC1\xAA\x81", "text/plain; charset=windows-1253", "\xCE\x91" + kFffd + "\xC2\x81"},
      {"\xE0\xCA\xD9", "text/plain; charset=windows-1255", "\xD7\x90\xD6\xBA" + kFffd},
      {"\xA4", "text/plain; charset=iso-8859-16", "\xE2\x82\xAC"},
      {"a\x80", "text/plain; charset=x-user-defined", "a\xEF\x9E\x80"},
      {"abc", "text/plain; charset=iso-2022-kr", kFffd},
      {"", "text/plain; charset=iso-2022-kr", ""},
      {"\x82\xA0", "text/plain; charset=shift_jis", "\xE3\x81\x82"},
      {"\x82\xA0\xFD\x81\x41", "text/plain; charset=sjis", "\xE3\x81\x82" + kFffd + "\xE3\x80\x81"},
      {"\xA4\xA2\xA1\xFF", "text/plain; charset=euc-jp", "\xE3\x81\x82" + kFffd},
      {"\xC4\xE3\xBA\xC3", "text/plain; charset=gb2312", "\xE4\xBD\xA0\xE5\xA5\xBD"},
      // A lone 0x80 is the euro sign in gbk and gb18030; as the second byte
      // of a pair it is part of that character.
      {"a\x80", "text/plain; charset=gbk", "a\xE2\x82\xAC"},
      {"\x80\xC4\xE3\x80", "text/plain; charset=gb18030", "\xE2\x82\xAC\xE4\xBD\xA0\xE2\x82\xAC"},
      {"\x81\x80", "text/plain; charset=gbk", "\xE4\xBA\x90"},
      {"\xB0\xA1", "text/plain; charset=korean", "\xEA\xB0\x80"},
      {"\xA4\x40", "text/plain; charset=big5", "\xE4\xB8\x80"},
  };
  for (const Case& c : cases) {
    // Many rows differ in bytes but share a content type, so the message narrows a failure down
    // without always naming a single row.
    EXPECT_EQ(decode_body(c.bytes, c.content_type), c.text) << c.content_type;
  }
}

TEST(HttpCharset, MalformedUtf8BecomesReplacementCharacters) {
  // The count of replacements follows the maximal subpart rule. E2 82 is a valid start that was
  // cut off, so it gives one; in ED A0 80 the A0 may not follow ED, so all three bytes fail
  // separately. The literals are split before "b" and "A" because a hex escape would otherwise
  // swallow those letters as further digits.
  const std::pair<std::string, std::string> cases[] = {
      {"a\xFF"
       "b",
       "a" + kFffd + "b"},
      {"\xC3", kFffd},
      {"\xE2\x82", kFffd},  // one maximal subpart, cut off
      {"\xE2\x82"
       "A",
       kFffd + "A"},
      {"\xF0\x9F\x98", kFffd},
      {"\xC0\xAF", kFffd + kFffd},                          // overlong
      {"\xED\xA0\x80", kFffd + kFffd + kFffd},              // a surrogate
      {"\xF4\x90\x80\x80", kFffd + kFffd + kFffd + kFffd},  // beyond U+10FFFF
      {"\xE0\x80", kFffd + kFffd},
      {"\xC3\xA9\xF0\x9F\x98\x80", "\xC3\xA9\xF0\x9F\x98\x80"},
  };
  for (const auto& [bytes, text] : cases) EXPECT_EQ(sanitize_utf8(bytes), text);
}

}  // namespace
}  // namespace talvo::http
