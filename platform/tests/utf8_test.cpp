#include "platform/utf8.h"

#include <gtest/gtest.h>

namespace talvo::platform {
namespace {

// Each text decoded from its first byte: the code point and the bytes it
// took, or -1 and one byte for what does not start a valid sequence.
TEST(Utf8, DecodesOneStep) {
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
    const Utf8Step st = decodeUtf8(c.text, 0);
    EXPECT_EQ(st.cp, c.cp) << ::testing::PrintToString(c.text);
    EXPECT_EQ(st.len, c.len) << ::testing::PrintToString(c.text);
  }
}

TEST(Utf8, DecodesWhatItEncodes) {
  for (char32_t cp : {U'\x7f', U'\x80', U'\u07ff', U'\u0800', U'\ud7ff', U'\ue000', U'\uffff',
                      U'\U00010000', U'\U0010ffff'}) {
    std::string s = "x";
    appendUtf8(s, cp);
    const Utf8Step st = decodeUtf8(s, 1);
    EXPECT_EQ(st.cp, static_cast<int32_t>(cp));
    EXPECT_EQ(st.len, s.size() - 1);
  }
}

}  // namespace
}  // namespace talvo::platform
