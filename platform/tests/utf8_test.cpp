#include "platform/utf8.h"

#include <gtest/gtest.h>

namespace talvo::platform {
namespace {

// Each text stepped from its first byte: the code point and the bytes it
// took, or -1 and one byte for what does not start a valid sequence.
TEST(Utf8, StepsOneCodePoint) {
  struct Case {
    std::string text;
    int32_t cp;
    size_t len;
  } cases[] = {
      {"A", 'A', 1},
      {std::string("\0", 1), 0, 1},
      {"\xc2\x80", 0x80, 2},
      {"\xdf\xbf", 0x7FF, 2},
      {"\xe0\xa0\x80", 0x800, 3},
      {"\xe2\x80\x8c", 0x200C, 3},  // the zero-width non-joiner
      {"\xef\xbf\xbf", 0xFFFF, 3},
      {"\xf0\x90\x80\x80", 0x10000, 4},
      {"\xf4\x8f\xbf\xbf", 0x10FFFF, 4},
      {"\xc0\x80", -1, 1},          // overlong NUL
      {"\xe0\x9f\xbf", -1, 1},      // overlong three-byte form
      {"\xf0\x8f\xbf\xbf", -1, 1},  // overlong four-byte form
      {"\xed\xa0\x80", -1, 1},      // a surrogate
      {"\xf4\x90\x80\x80", -1, 1},  // beyond U+10FFFF
      {"\x80", -1, 1},              // a continuation byte first
      {"\xf8\x88\x80\x80\x80", -1, 1},
      {"\xe2\x80", -1, 1},  // cut short by the end
      {"\xe2\x28\x8c", -1, 1},
  };
  for (const auto& c : cases) {
    const Utf8Step st = utf8StepAt(c.text, 0);
    EXPECT_EQ(st.cp, c.cp) << ::testing::PrintToString(c.text);
    EXPECT_EQ(st.len, c.len) << ::testing::PrintToString(c.text);
  }
}

TEST(Utf8, StepsThroughWhatItEncodes) {
  for (char32_t cp : {U'\x7f', U'\x80', U'\u07ff', U'\u0800', U'\ud7ff', U'\ue000', U'\uffff',
                      U'\U00010000', U'\U0010ffff'}) {
    std::string s = "x";
    appendUtf8(s, cp);
    const Utf8Step st = utf8StepAt(s, 1);
    EXPECT_EQ(st.cp, static_cast<int32_t>(cp));
    EXPECT_EQ(st.len, s.size() - 1);
  }
}

TEST(Utf8, SequenceReaderTakesOnlyWellFormedScalars) {
  struct Case {
    std::string_view bytes;
    std::size_t length;  // 0: not a well-formed sequence
    char32_t cp;
  };
  const Case cases[] = {
      {"a", 1, U'a'},
      {"\xC2\xA0", 2, 0xA0},
      {"\xDB\x8C", 2, 0x6CC},
      {"\xE2\x80\x8C", 3, 0x200C},
      {"\xF0\x9F\x8E\xAE", 4, 0x1F3AE},
      {"\xF4\x8F\xBF\xBF", 4, 0x10FFFF},
      {"\xC0\x80", 0, 0},          // overlong NUL
      {"\xC1\xBF", 0, 0},          // overlong
      {"\xE0\x9F\xBF", 0, 0},      // overlong three-byte
      {"\xF0\x8F\xBF\xBF", 0, 0},  // overlong four-byte
      {"\xED\xA0\x80", 0, 0},      // surrogate
      {"\xF4\x90\x80\x80", 0, 0},  // beyond U+10FFFF
      {"\xF5\x80\x80\x80", 0, 0},
      {"\x80", 0, 0},          // lone continuation
      {"\xE2\x80", 0, 0},      // cut short
      {"\xE2\x28\xA1", 0, 0},  // broken by an ASCII byte
  };
  for (const Case& c : cases) {
    char32_t cp = 0;
    EXPECT_EQ(utf8SequenceAt(c.bytes, 0, &cp), c.length) << testing::PrintToString(c.bytes);
    if (c.length != 0) {
      EXPECT_EQ(cp, c.cp) << testing::PrintToString(c.bytes);
    }
    EXPECT_EQ(isValidUtf8(c.bytes), c.length == c.bytes.size()) << testing::PrintToString(c.bytes);
  }
}

TEST(Utf8, DecodeReplacesEachBadByteAndRoundTripsGoodText) {
  EXPECT_EQ(decodeUtf8("a\xC0\x80z"), U"a\uFFFD\uFFFDz");
  EXPECT_EQ(decodeUtf8("\xE2\x80"), U"\uFFFD\uFFFD");
  const std::string text = "\xD8\xAA\xD9\x84\xD9\x88\xE2\x80\x8C\xF0\x9F\x8E\xAE";
  EXPECT_EQ(encodeUtf8(decodeUtf8(text)), text);
}

TEST(Utf8, TrimTakesUnicodeSpaceFromBothEndsOnly) {
  struct Case {
    std::string_view in;
    std::string_view out;
  };
  const Case cases[] = {
      {"", ""},
      {" \t\r\n", ""},
      {"\xE3\x80\x80\xC2\xA0x\xE2\x80\xAF", "x"},  // U+3000, U+00A0, U+202F
      {"\xE2\x80\x8B"
       "a\xE2\x80\x8B",
       "\xE2\x80\x8B"
       "a\xE2\x80\x8B"},  // U+200B is not space
      {"  a b  ", "a b"},
      {"\xC2\x85"
       "1.2.3.4\xE2\x80\xA8",
       "1.2.3.4"},  // U+0085, U+2028
  };
  for (const Case& c : cases) EXPECT_EQ(trimUnicodeSpace(c.in), c.out) << c.in;
}

TEST(Utf8, SpaceIsTheWhiteSpaceProperty) {
  for (char32_t c : {U'\t', U'\v', U'\f', U' ', char32_t{0x85}, char32_t{0x1680}, char32_t{0x2000},
                     char32_t{0x200A}, char32_t{0x2029}, char32_t{0x205F}, char32_t{0x3000}}) {
    EXPECT_TRUE(isUnicodeSpace(c)) << static_cast<unsigned>(c);
  }
  for (char32_t c : {U'a', char32_t{0x08}, char32_t{0x1F}, char32_t{0x200B}, char32_t{0x200C},
                     char32_t{0x180E}, char32_t{0xFEFF}}) {
    EXPECT_FALSE(isUnicodeSpace(c)) << static_cast<unsigned>(c);
  }
}

}  // namespace
}  // namespace talvo::platform
