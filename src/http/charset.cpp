/*
 * Turns bytes of many text encodings into UTF-8, putting U+FFFD where the input is malformed or
 * unmapped. A response body enters at decode_body, where a byte-order mark decides first;
 * otherwise the charset parameter is cut out of the Content-Type and its label is looked up in a
 * table. The canonical name found there is the key by which decode_text picks a hand-written
 * decoder or an ICU converter, so the names in the label table, the converter table and the
 * override table must be spelled alike. ICU yields UTF-16, which passes through a small sink that
 * joins surrogate pairs. Unknown labels and converters that do not open end in the UTF-8 decoder,
 * so a call gives text rather than an error.
 */
#include "src/http/charset.h"

#include <unicode/ucnv.h>
#include <unicode/ucnv_cb.h>

#include <array>
#include <memory>
#include <utility>
#include <vector>

#include "platform/utf8.h"
#include "src/http/ascii.h"

namespace talvo::http {
namespace {

// One row of the label table. Labels must be stored in lower case, because encoding_for_label
// lowers only its input before comparing.
struct Label {
  std::string_view label;
  std::string_view encoding;
};

// The labels of the WHATWG Encoding Standard, each with its encoding.
constexpr Label kLabels[] = {
    {"unicode-1-1-utf-8", "utf-8"},
    {"unicode11utf8", "utf-8"},
    {"unicode20utf8", "utf-8"},
    {"utf-8", "utf-8"},
    {"utf8", "utf-8"},
    {"x-unicode20utf8", "utf-8"},
    {"866", "ibm866"},
    {"cp866", "ibm866"},
    {"csibm866", "ibm866"},
    {"ibm866", "ibm866"},
    {"csisolatin2", "iso-8859-2"},
    {"iso-8859-2", "iso-8859-2"},
    {"iso-ir-101", "iso-8859-2"},
    {"iso8859-2", "iso-8859-2"},
    {"iso88592", "iso-8859-2"},
    {"iso_8859-2", "iso-8859-2"},
    {"iso_8859-2:1987", "iso-8859-2"},
    {"l2", "iso-8859-2"},
    {"latin2", "iso-8859-2"},
    {"csisolatin3", "iso-8859-3"},
    {"iso-8859-3", "iso-8859-3"},
    {"iso-ir-109", "iso-8859-3"},
    {"iso8859-3", "iso-8859-3"},
    {"iso88593", "iso-8859-3"},
    {"iso_8859-3", "iso-8859-3"},
    {"iso_8859-3:1988", "iso-8859-3"},
    {"l3", "iso-8859-3"},
    {"latin3", "iso-8859-3"},
    {"csisolatin4", "iso-8859-4"},
    {"iso-8859-4", "iso-8859-4"},
    {"iso-ir-110", "iso-8859-4"},
    {"iso8859-4", "iso-8859-4"},
    {"iso88594", "iso-8859-4"},
    {"iso_8859-4", "iso-8859-4"},
    {"iso_8859-4:1988", "iso-8859-4"},
    {"l4", "iso-8859-4"},
    {"latin4", "iso-8859-4"},
    {"csisolatincyrillic", "iso-8859-5"},
    {"cyrillic", "iso-8859-5"},
    {"iso-8859-5", "iso-8859-5"},
    {"iso-ir-144", "iso-8859-5"},
    {"iso8859-5", "iso-8859-5"},
    {"iso88595", "iso-8859-5"},
    {"iso_8859-5", "iso-8859-5"},
    {"iso_8859-5:1988", "iso-8859-5"},
    {"arabic", "iso-8859-6"},
    {"asmo-708", "iso-8859-6"},
    {"csiso88596e", "iso-8859-6"},
    {"csiso88596i", "iso-8859-6"},
    {"csisolatinarabic", "iso-8859-6"},
    {"ecma-114", "iso-8859-6"},
    {"iso-8859-6", "iso-8859-6"},
    {"iso-8859-6-e", "iso-8859-6"},
    {"iso-8859-6-i", "iso-8859-6"},
    {"iso-ir-127", "iso-8859-6"},
    {"iso8859-6", "iso-8859-6"},
    {"iso88596", "iso-8859-6"},
    {"iso_8859-6", "iso-8859-6"},
    {"iso_8859-6:1987", "iso-8859-6"},
    {"csisolatingreek", "iso-8859-7"},
    {"ecma-118", "iso-8859-7"},
    {"elot_928", "iso-8859-7"},
    {"greek", "iso-8859-7"},
    {"greek8", "iso-8859-7"},
    {"iso-8859-7", "iso-8859-7"},
    {"iso-ir-126", "iso-8859-7"},
    {"iso8859-7", "iso-8859-7"},
    {"iso88597", "iso-8859-7"},
    {"iso_8859-7", "iso-8859-7"},
    {"iso_8859-7:1987", "iso-8859-7"},
    {"sun_eu_greek", "iso-8859-7"},
    {"csiso88598e", "iso-8859-8"},
    {"csisolatinhebrew", "iso-8859-8"},
    {"hebrew", "iso-8859-8"},
    {"iso-8859-8", "iso-8859-8"},
    {"iso-8859-8-e", "iso-8859-8"},
    {"iso-ir-138", "iso-8859-8"},
    {"iso8859-8", "iso-8859-8"},
    {"iso88598", "iso-8859-8"},
    {"iso_8859-8", "iso-8859-8"},
    {"iso_8859-8:1988", "iso-8859-8"},
    {"visual", "iso-8859-8"},
    {"csiso88598i", "iso-8859-8-i"},
    {"iso-8859-8-i", "iso-8859-8-i"},
    {"logical", "iso-8859-8-i"},
    {"csisolatin6", "iso-8859-10"},
    {"iso-8859-10", "iso-8859-10"},
    {"iso-ir-157", "iso-8859-10"},
    {"iso8859-10", "iso-8859-10"},
    {"iso885910", "iso-8859-10"},
    {"l6", "iso-8859-10"},
    {"latin6", "iso-8859-10"},
    {"iso-8859-13", "iso-8859-13"},
    {"iso8859-13", "iso-8859-13"},
    {"iso885913", "iso-8859-13"},
    {"iso-8859-14", "iso-8859-14"},
    {"iso8859-14", "iso-8859-14"},
    {"iso885914", "iso-8859-14"},
    {"csisolatin9", "iso-8859-15"},
    {"iso-8859-15", "iso-8859-15"},
    {"iso8859-15", "iso-8859-15"},
    {"iso885915", "iso-8859-15"},
    {"iso_8859-15", "iso-8859-15"},
    {"l9", "iso-8859-15"},
    {"iso-8859-16", "iso-8859-16"},
    {"cskoi8r", "koi8-r"},
    {"koi", "koi8-r"},
    {"koi8", "koi8-r"},
    {"koi8-r", "koi8-r"},
    {"koi8_r", "koi8-r"},
    {"koi8-ru", "koi8-u"},
    {"koi8-u", "koi8-u"},
    {"csmacintosh", "macintosh"},
    {"mac", "macintosh"},
    {"macintosh", "macintosh"},
    {"x-mac-roman", "macintosh"},
    {"dos-874", "windows-874"},
    {"iso-8859-11", "windows-874"},
    {"iso8859-11", "windows-874"},
    {"iso885911", "windows-874"},
    {"tis-620", "windows-874"},
    {"windows-874", "windows-874"},
    {"cp1250", "windows-1250"},
    {"windows-1250", "windows-1250"},
    {"x-cp1250", "windows-1250"},
    {"cp1251", "windows-1251"},
    {"windows-1251", "windows-1251"},
    {"x-cp1251", "windows-1251"},
    {"ansi_x3.4-1968", "windows-1252"},
    {"ascii", "windows-1252"},
    {"cp1252", "windows-1252"},
    {"cp819", "windows-1252"},
    {"csisolatin1", "windows-1252"},
    {"ibm819", "windows-1252"},
    {"iso-8859-1", "windows-1252"},
    {"iso-ir-100", "windows-1252"},
    {"iso8859-1", "windows-1252"},
    {"iso88591", "windows-1252"},
    {"iso_8859-1", "windows-1252"},
    {"iso_8859-1:1987", "windows-1252"},
    {"l1", "windows-1252"},
    {"latin1", "windows-1252"},
    {"us-ascii", "windows-1252"},
    {"windows-1252", "windows-1252"},
    {"x-cp1252", "windows-1252"},
    {"cp1253", "windows-1253"},
    {"windows-1253", "windows-1253"},
    {"x-cp1253", "windows-1253"},
    {"cp1254", "windows-1254"},
    {"csisolatin5", "windows-1254"},
    {"iso-8859-9", "windows-1254"},
    {"iso-ir-148", "windows-1254"},
    {"iso8859-9", "windows-1254"},
    {"iso88599", "windows-1254"},
    {"iso_8859-9", "windows-1254"},
    {"iso_8859-9:1989", "windows-1254"},
    {"l5", "windows-1254"},
    {"latin5", "windows-1254"},
    {"windows-1254", "windows-1254"},
    {"x-cp1254", "windows-1254"},
    {"cp1255", "windows-1255"},
    {"windows-1255", "windows-1255"},
    {"x-cp1255", "windows-1255"},
    {"cp1256", "windows-1256"},
    {"windows-1256", "windows-1256"},
    {"x-cp1256", "windows-1256"},
    {"cp1257", "windows-1257"},
    {"windows-1257", "windows-1257"},
    {"x-cp1257", "windows-1257"},
    {"cp1258", "windows-1258"},
    {"windows-1258", "windows-1258"},
    {"x-cp1258", "windows-1258"},
    {"x-mac-cyrillic", "x-mac-cyrillic"},
    {"x-mac-ukrainian", "x-mac-cyrillic"},
    {"chinese", "gbk"},
    {"csgb2312", "gbk"},
    {"csiso58gb231280", "gbk"},
    {"gb2312", "gbk"},
    {"gb_2312", "gbk"},
    {"gb_2312-80", "gbk"},
    {"gbk", "gbk"},
    {"iso-ir-58", "gbk"},
    {"x-gbk", "gbk"},
    {"gb18030", "gb18030"},
    {"big5", "big5"},
    {"big5-hkscs", "big5"},
    {"cn-big5", "big5"},
    {"csbig5", "big5"},
    {"x-x-big5", "big5"},
    {"cseucpkdfmtjapanese", "euc-jp"},
    {"euc-jp", "euc-jp"},
    {"x-euc-jp", "euc-jp"},
    {"csiso2022jp", "iso-2022-jp"},
    {"iso-2022-jp", "iso-2022-jp"},
    {"csshiftjis", "shift_jis"},
    {"ms932", "shift_jis"},
    {"ms_kanji", "shift_jis"},
    {"shift-jis", "shift_jis"},
    {"shift_jis", "shift_jis"},
    {"sjis", "shift_jis"},
    {"windows-31j", "shift_jis"},
    {"x-sjis", "shift_jis"},
    {"cseuckr", "euc-kr"},
    {"csksc56011987", "euc-kr"},
    {"euc-kr", "euc-kr"},
    {"iso-ir-149", "euc-kr"},
    {"korean", "euc-kr"},
    {"ks_c_5601-1987", "euc-kr"},
    {"ks_c_5601-1989", "euc-kr"},
    {"ksc5601", "euc-kr"},
    {"ksc_5601", "euc-kr"},
    {"windows-949", "euc-kr"},
    {"csiso2022kr", "replacement"},
    {"hz-gb-2312", "replacement"},
    {"iso-2022-cn", "replacement"},
    {"iso-2022-cn-ext", "replacement"},
    {"iso-2022-kr", "replacement"},
    {"replacement", "replacement"},
    {"unicodefffe", "utf-16be"},
    {"utf-16be", "utf-16be"},
    {"csunicode", "utf-16le"},
    {"iso-10646-ucs-2", "utf-16le"},
    {"ucs-2", "utf-16le"},
    {"unicode", "utf-16le"},
    {"unicodefeff", "utf-16le"},
    {"utf-16", "utf-16le"},
    {"utf-16le", "utf-16le"},
    {"x-user-defined", "x-user-defined"},
};

// ICU's converters whose tables agree with the standard's indexes for the
// single-byte encodings (but for the bytes in kByteOverrides below), and its nearest ones for the
// legacy multi-byte encodings. The standard's gbk decoder is its gb18030 decoder.
constexpr std::pair<std::string_view, const char*> kIcuConverters[] = {
    {"ibm866", "ibm-866_P100-1995"},
    {"iso-8859-2", "ibm-912_P100-1995"},
    {"iso-8859-3", "ibm-913_P100-2000"},
    {"iso-8859-4", "ibm-914_P100-1995"},
    {"iso-8859-5", "ibm-915_P100-1995"},
    {"iso-8859-6", "ibm-1089_P100-1995"},
    {"iso-8859-7", "ibm-9005_X110-2007"},
    {"iso-8859-8", "ibm-5012_P100-1999"},
    {"iso-8859-8-i", "ibm-5012_P100-1999"},
    {"iso-8859-10", "iso-8859_10-1998"},
    {"iso-8859-13", "ibm-921_P100-1995"},
    {"iso-8859-14", "iso-8859_14-1998"},
    {"iso-8859-15", "ibm-923_P100-1998"},
    {"koi8-r", "ibm-878_P100-1996"},
    {"koi8-u", "ibm-1168_P100-2002"},
    {"macintosh", "macos-0_2-10.2"},
    {"windows-874", "windows-874-2000"},
    {"windows-1250", "ibm-5346_P100-1998"},
    {"windows-1251", "ibm-5347_P100-1998"},
    {"windows-1252", "ibm-5348_P100-1997"},
    {"windows-1253", "ibm-5349_P100-1998"},
    {"windows-1254", "ibm-5350_P100-1998"},
    {"windows-1255", "ibm-9447_P100-2002"},
    {"windows-1256", "ibm-9448_X100-2005"},
    {"windows-1257", "ibm-9449_P100-2002"},
    {"windows-1258", "ibm-5354_P100-1998"},
    {"x-mac-cyrillic", "macos-7_3-10.2"},
    {"gbk", "gb18030"},
    {"gb18030", "gb18030"},
    {"big5", "ibm-1375_P100-2008"},
    {"euc-jp", "euc-jp-2007"},
    {"iso-2022-jp", "ISO_2022,locale=ja,version=0"},
    {"shift_jis", "windows-31j"},
    {"euc-kr", "windows-949-2000"},
};

// ISO-8859-16 is missing from the ICU data Debian ships: bytes 0xA0-0xFF.
constexpr std::array<char16_t, 96> kIso8859_16High = {
    0x00A0, 0x0104, 0x0105, 0x0141, 0x20AC, 0x201E, 0x0160, 0x00A7, 0x0161, 0x00A9, 0x0218, 0x00AB,
    0x0179, 0x00AD, 0x017A, 0x017B, 0x00B0, 0x00B1, 0x010C, 0x0142, 0x017D, 0x201D, 0x00B6, 0x00B7,
    0x017E, 0x010D, 0x0219, 0x00BB, 0x0152, 0x0153, 0x0178, 0x017C, 0x00C0, 0x00C1, 0x00C2, 0x0102,
    0x00C4, 0x0106, 0x00C6, 0x00C7, 0x00C8, 0x00C9, 0x00CA, 0x00CB, 0x00CC, 0x00CD, 0x00CE, 0x00CF,
    0x0110, 0x0143, 0x00D2, 0x00D3, 0x00D4, 0x0150, 0x00D6, 0x015A, 0x0170, 0x00D9, 0x00DA, 0x00DB,
    0x00DC, 0x0118, 0x021A, 0x00DF, 0x00E0, 0x00E1, 0x00E2, 0x0103, 0x00E4, 0x0107, 0x00E6, 0x00E7,
    0x00E8, 0x00E9, 0x00EA, 0x00EB, 0x00EC, 0x00ED, 0x00EE, 0x00EF, 0x0111, 0x0144, 0x00F2, 0x00F3,
    0x00F4, 0x0151, 0x00F6, 0x015B, 0x0171, 0x00F9, 0x00FA, 0x00FB, 0x00FC, 0x0119, 0x021B, 0x00FF,
};

constexpr char32_t kReplacement = 0xFFFD;

void append_utf8(std::string& out, char32_t cp) { platform::appendUtf8(out, cp); }

// The standard's UTF-8 decoder: each maximal ill-formed subpart becomes one
// U+FFFD, and the byte that broke a sequence is read again.
std::string decode_utf8(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  char32_t cp = 0;
  // `needed` is the number of continuation bytes the current sequence calls for, 0 between
  // sequences; `seen` counts those already taken.
  int needed = 0, seen = 0;
  // The range allowed for the next continuation byte. Some lead bytes narrow it, and it goes back
  // to 0x80-0xBF once the second byte has been judged.
  unsigned char lower = 0x80, upper = 0xBF;
  for (size_t i = 0; i < in.size(); ++i) {
    const auto b = static_cast<unsigned char>(in[i]);
    if (needed == 0) {
      if (b <= 0x7F) {
        out += static_cast<char>(b);
      } else if (b >= 0xC2 && b <= 0xDF) {
        needed = 1;
        cp = b & 0x1F;
      } else if (b >= 0xE0 && b <= 0xEF) {
        // E0 followed by 80-9F would be an overlong form of a code point below U+0800, so the
        // second byte must be at least A0.
        if (b == 0xE0) lower = 0xA0;
        // ED followed by A0-BF would encode a surrogate, U+D800-U+DFFF, which UTF-8 does not
        // allow.
        if (b == 0xED) upper = 0x9F;
        needed = 2;
        cp = b & 0x0F;
      } else if (b >= 0xF0 && b <= 0xF4) {
        // F0 followed by 80-8F would be an overlong form of a code point below U+10000.
        if (b == 0xF0) lower = 0x90;
        // F4 followed by 90 or more would lie above U+10FFFF, the last code point.
        if (b == 0xF4) upper = 0x8F;
        needed = 3;
        cp = b & 0x07;
      } else {
        // Stray continuation bytes (80-BF), C0, C1 and F5-FF cannot start a sequence; each gives
        // its own U+FFFD.
        append_utf8(out, kReplacement);
      }
      continue;
    }
    // The state is cleared before the byte is read again, so it is judged as a first byte. For E2
    // 82 41 the 41 breaks the sequence: one U+FFFD stands for E2 82, then "A" follows.
    if (b < lower || b > upper) {
      cp = 0;
      needed = seen = 0;
      lower = 0x80;
      upper = 0xBF;
      append_utf8(out, kReplacement);
      // Cannot run below zero: a sequence is open here, so at least one byte came before this one.
      // The loop's ++i then lands on the same byte.
      --i;  // read this byte again as the start of something new
      continue;
    }
    lower = 0x80;
    upper = 0xBF;
    // Each continuation byte adds six bits. E2 82 AC runs 0x2, then 0x82, then 0x20AC, the euro
    // sign.
    cp = (cp << 6) | (b & 0x3F);
    if (++seen == needed) {
      append_utf8(out, cp);
      cp = 0;
      needed = seen = 0;
    }
  }
  // Input that ends inside a sequence gives one U+FFFD for the whole unfinished part, however many
  // bytes of it were read.
  if (needed != 0) append_utf8(out, kReplacement);
  return out;
}

// UTF-16 code units to UTF-8; an unpaired surrogate becomes U+FFFD.
class Utf16Sink {
 public:
  // Keeps a reference, so the string must outlive the sink. The caller may also append to that
  // string directly, but must call finish() first, or a waiting lead surrogate would be reported
  // after the later text.
  explicit Utf16Sink(std::string& out) : out_(out) {}
  void unit(char16_t u) {
    if (lead_ != 0) {
      if (u >= 0xDC00 && u <= 0xDFFF) {
        // Joins the pair: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = U+1F600.
        append_utf8(out_, 0x10000 + ((char32_t(lead_) - 0xD800) << 10) + (u - 0xDC00));
        lead_ = 0;
        return;
      }
      // The waiting lead had no trail. It becomes U+FFFD, and the present unit is then handled on
      // its own below, since it may be ordinary text or a new lead.
      lead_ = 0;
      append_utf8(out_, kReplacement);
    }
    if (u >= 0xD800 && u <= 0xDBFF) {
      lead_ = u;
    } else if (u >= 0xDC00 && u <= 0xDFFF) {
      append_utf8(out_, kReplacement);
    } else {
      append_utf8(out_, u);
    }
  }
  // Ends the text; an unpaired lead surrogate and `odd_byte` (a last byte
  // without its pair) together are one malformed sequence, one U+FFFD.
  void finish(bool odd_byte = false) {
    if (lead_ != 0 || odd_byte) append_utf8(out_, kReplacement);
    lead_ = 0;
  }

 private:
  std::string& out_;
  // The lead surrogate waiting for its trail, kept between calls so that a pair split over two
  // buffers still joins. 0 means none, which is unambiguous because 0 is not a surrogate.
  char16_t lead_ = 0;
};

// Expects any byte-order mark to be gone already: decode_body cuts it off, while a direct call
// through decode_text would decode it as a character.
std::string decode_utf16(std::string_view in, bool big_endian) {
  std::string out;
  out.reserve(in.size());
  Utf16Sink sink(out);
  size_t i = 0;
  // Written as i + 1 < size rather than i < size - 1, which would wrap around for empty input.
  for (; i + 1 < in.size(); i += 2) {
    const auto a = static_cast<unsigned char>(in[i]);
    const auto b = static_cast<unsigned char>(in[i + 1]);
    sink.unit(static_cast<char16_t>(big_endian ? (a << 8) | b : (b << 8) | a));
  }
  // The loop stops with i below the size exactly when the length is odd, that is, when a last byte
  // has no partner.
  sink.finish(i < in.size());
  return out;
}

// ICU's own substitution writes U+001A for some code pages; every malformed
// or unmapped sequence must read as U+FFFD.
void to_replacement_character(const void*, UConverterToUnicodeArgs* args, const char*, int32_t,
                              UConverterCallbackReason reason, UErrorCode* err) {
  // ICU also calls back for reset, close and clone, where there is no bad input to replace and
  // nothing may be written.
  if (reason != UCNV_UNASSIGNED && reason != UCNV_ILLEGAL && reason != UCNV_IRREGULAR) return;
  *err = U_ZERO_ERROR;
  // With the error code cleared, ICU takes the sequence as dealt with and carries on; left set, it
  // would stop the conversion at the first bad sequence.
  const UChar replacement = 0xFFFD;
  ucnv_cbToUWriteUChars(args, &replacement, 1, 0, err);
}

// Bytes where ICU's single-byte table differs from the standard's index:
// the index maps them elsewhere, or (U+FFFD) leaves them unmapped.
struct ByteOverride {
  std::string_view encoding;
  unsigned char byte;
  char32_t code_point;
};
constexpr ByteOverride kByteOverrides[] = {
    {"koi8-u", 0xAE, 0x045E},
    {"koi8-u", 0xBE, 0x040E},
    {"windows-874", 0xDB, kReplacement},
    {"windows-874", 0xDC, kReplacement},
    {"windows-874", 0xDD, kReplacement},
    {"windows-874", 0xDE, kReplacement},
    {"windows-874", 0xFC, kReplacement},
    {"windows-874", 0xFD, kReplacement},
    {"windows-874", 0xFE, kReplacement},
    {"windows-874", 0xFF, kReplacement},
    {"windows-1253", 0xAA, kReplacement},
    {"windows-1255", 0xCA, 0x05BA},
};

// Gives the code point that replaces ICU's answer for this byte, or nullopt when ICU's table can
// be used. An override to U+FFFD is still a value, so callers must test for presence.
std::optional<char32_t> byte_override(std::string_view encoding, unsigned char byte) {
  for (const ByteOverride& o : kByteOverrides) {
    if (o.byte == byte && o.encoding == encoding) return o.code_point;
  }
  return std::nullopt;
}

// Lets decode_with_icu hand over the whole input in one run when no byte of the encoding needs
// special care.
bool has_byte_overrides(std::string_view encoding) {
  for (const ByteOverride& o : kByteOverrides) {
    if (o.encoding == encoding) return true;
  }
  return false;
}

// Converts one run of bytes with an open converter and ends the run (the
// encodings with overrides are single-byte, so a run ends cleanly).
void append_icu(UConverter* conv, std::string_view in, Utf16Sink& sink) {
  std::vector<UChar> buffer(4096);
  const char* src = in.data();
  const char* const end = in.data() + in.size();
  for (;;) {
    UChar* target = buffer.data();
    UErrorCode err = U_ZERO_ERROR;
    // ICU moves `src` forward itself, so the next round goes on where this one stopped. The flush
    // argument is true because the run is complete: a sequence cut off at its end goes to the
    // callback instead of being held back for the next run.
    ucnv_toUnicode(conv, &target, buffer.data() + buffer.size(), &src, end, nullptr, true, &err);
    for (const UChar* p = buffer.data(); p != target; ++p) sink.unit(static_cast<char16_t>(*p));
    // A full buffer is the one reason to go round again. Success and any other error both end the
    // run, and what was converted up to then has already reached the sink.
    if (err != U_BUFFER_OVERFLOW_ERROR) break;
  }
}

// Where gb18030 (and gbk, which decodes with it) reads a byte 0x80 at the
// start of a sequence: the Encoding Standard makes that U+20AC, ICU an error.
// Walks the standard's decoder without its tables, so that a 0x80 inside a
// two-byte sequence (where it is a trail byte) is not taken, and bytes the
// decoder hands back after a broken sequence are looked at again.
std::vector<size_t> gb18030_lone_0x80(std::string_view in) {
  // Indexes come out in ascending order without repeats, which decode_with_icu relies on when it
  // cuts the input into runs. For 81 80 80 the result is {2}: the first 80 is the trail of 81, the
  // second stands alone.
  std::vector<size_t> out;
  std::vector<size_t> again;  // indexes handed back, the next one last
  size_t next = 0;
  // The bytes of the open sequence, 0 when not yet read. Real values are at least 0x30, so 0 is
  // free to mean "none", and the branches below test the latest stage first.
  int first = 0, second = 0, third = 0;
  size_t second_at = 0, third_at = 0;
  while (!again.empty() || next < in.size()) {
    size_t at;
    if (!again.empty()) {
      at = again.back();
      again.pop_back();
    } else {
      at = next++;
    }
    const int b = static_cast<unsigned char>(in[at]);
    if (third != 0) {
      // The fourth byte of a four-byte sequence must be a digit. If not, the last three bytes are
      // read again, pushed in reverse so that the earliest is popped first. In 81 30 81 80 the
      // bytes 30 81 80 come back: 30 is plain ASCII and 81 80 a two-byte sequence, so no 0x80 is
      // reported.
      if (b < 0x30 || b > 0x39) {
        again.push_back(at);
        again.push_back(third_at);
        again.push_back(second_at);
      }
      first = second = third = 0;
    } else if (second != 0) {
      if (b >= 0x81 && b <= 0xFE) {
        third = b;
        third_at = at;
      } else {
        // After a lead and a digit, a byte outside 81-FE breaks the sequence. The lead itself is
        // not handed back, here or in the other branches, so the walk always advances.
        again.push_back(at);
        again.push_back(second_at);
        first = second = 0;
      }
    } else if (first != 0) {
      // A digit in second place opens a four-byte sequence; any other byte ends the sequence here,
      // as a trail or as an error.
      if (b >= 0x30 && b <= 0x39) {
        second = b;
        second_at = at;
      } else {
        first = 0;
        if (b < 0x40 || b == 0x7F) again.push_back(at);  // an ASCII byte is read again
      }
    } else if (b == 0x80) {
      out.push_back(at);
    } else if (b >= 0x81 && b <= 0xFE) {
      first = b;
    }
  }
  // A sequence still open at the end can be ignored: its bytes are digits or lie in 81-FE, so it
  // hides no 0x80.
  return out;
}

// Needs the encoding's name beside the converter's, because the special handling of single bytes
// is chosen by encoding. If the converter cannot be opened or set up, the bytes are read as UTF-8.
std::string decode_with_icu(std::string_view in, const char* converter, std::string_view encoding) {
  UErrorCode err = U_ZERO_ERROR;
  std::unique_ptr<UConverter, decltype(&ucnv_close)> conv(ucnv_open(converter, &err), ucnv_close);
  if (U_FAILURE(err) || !conv) return decode_utf8(in);
  ucnv_setToUCallBack(conv.get(), to_replacement_character, nullptr, nullptr, nullptr, &err);
  if (U_FAILURE(err)) return decode_utf8(in);

  std::string out;
  out.reserve(in.size() * 2);
  Utf16Sink sink(out);
  if (encoding == "gb18030" || encoding == "gbk") {
    size_t run = 0;
    // Each lone 0x80 splits the input: for 41 80 42, the run "A" goes through ICU, U+20AC is
    // written by hand, and the run "B" starts at index 2.
    for (size_t at : gb18030_lone_0x80(in)) {
      append_icu(conv.get(), in.substr(run, at - run), sink);
      // The next character goes straight to `out`, past the sink, so anything the sink still holds
      // must be written first.
      sink.finish();
      append_utf8(out, 0x20AC);
      run = at + 1;
    }
    append_icu(conv.get(), in.substr(run), sink);
  } else if (!has_byte_overrides(encoding)) {
    append_icu(conv.get(), in, sink);
  } else {
    // The same splitting as above, at bytes with an override. In windows-1255, E0 CA E1 becomes
    // the run E0, then U+05BA by hand, then the run E1. Neighbouring overrides leave an empty run
    // between them.
    size_t run = 0;
    for (size_t i = 0; i < in.size(); ++i) {
      const std::optional<char32_t> cp = byte_override(encoding, static_cast<unsigned char>(in[i]));
      if (!cp) continue;
      append_icu(conv.get(), in.substr(run, i - run), sink);
      sink.finish();
      append_utf8(out, *cp);
      run = i + 1;
    }
    append_icu(conv.get(), in.substr(run), sink);
  }
  sink.finish();
  return out;
}

// Bytes below 0xA0 stand for the code point of the same number; the rest index the table from
// 0xA0, so 0xA4 reads entry 4, U+20AC.
std::string decode_iso8859_16(std::string_view in) {
  std::string out;
  out.reserve(in.size() * 2);
  for (char c : in) {
    const auto b = static_cast<unsigned char>(c);
    append_utf8(out, b < 0xA0 ? char32_t(b) : char32_t(kIso8859_16High[b - 0xA0]));
  }
  return out;
}

// ASCII stays as it is, and 0x80-0xFF move to the private-use range U+F780-U+F7FF. Those take
// three bytes each in UTF-8, hence the reserve of three times the input.
std::string decode_user_defined(std::string_view in) {
  std::string out;
  out.reserve(in.size() * 3);
  for (char c : in) {
    const auto b = static_cast<unsigned char>(c);
    append_utf8(out, b < 0x80 ? char32_t(b) : char32_t(0xF780 + b - 0x80));
  }
  return out;
}

bool is_ascii_whitespace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}
// Unlike the label's white space above, this set has no form feed; it is used for Content-Type
// parameters.
bool is_http_whitespace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

// The returned view points into the constant table, not into the argument, so it stays valid after
// the label is gone. An empty or all-blank label matches no row.
std::optional<std::string_view> encoding_for_label(std::string_view label) {
  while (!label.empty() && is_ascii_whitespace(label.front())) label.remove_prefix(1);
  while (!label.empty() && is_ascii_whitespace(label.back())) label.remove_suffix(1);
  std::string lowered(label);
  for (char& c : lowered) c = ascii_lower(c);
  for (const Label& l : kLabels) {
    if (l.label == lowered) return l.encoding;
  }
  return std::nullopt;
}

// Walks the parameters after the first ";" and returns the first one named charset; later
// duplicates are not looked at. "charset=" gives an empty string, not nullopt. White space is
// skipped before a name but not before "=", so "charset =x" does not match.
std::optional<std::string> charset_parameter(std::string_view value) {
  size_t i = value.find(';');
  while (i != std::string_view::npos && i < value.size()) {
    ++i;  // past the ";"
    while (i < value.size() && is_http_whitespace(value[i])) ++i;
    const size_t name_start = i;
    while (i < value.size() && value[i] != ';' && value[i] != '=') ++i;
    std::string name(value.substr(name_start, i - name_start));
    for (char& c : name) c = ascii_lower(c);
    // The value ended within a name that has no "=", so there is no parameter left to read.
    if (i >= value.size()) break;
    // A name without a value is passed over; i rests on the ";" that the next round steps past.
    if (value[i] == ';') continue;
    ++i;  // past the "="
    std::string parameter;
    if (i < value.size() && value[i] == '"') {
      for (++i; i < value.size() && value[i] != '"'; ++i) {
        // A backslash takes the next character literally, so an escaped quote does not end the
        // string. A backslash that is the very last character is kept as it is.
        if (value[i] == '\\' && i + 1 < value.size()) ++i;
        parameter += value[i];
      }
      // Anything between the closing quote and the next ";" is dropped. Without a closing quote
      // the search finds nothing and the loop ends, but only after the parameter read so far has
      // been checked.
      i = value.find(';', i);
    } else {
      const size_t end = value.find(';', i);
      parameter = std::string(value.substr(i, end == std::string_view::npos ? end : end - i));
      while (!parameter.empty() && is_http_whitespace(parameter.back())) parameter.pop_back();
      i = end;
    }
    if (name == "charset") return parameter;
  }
  return std::nullopt;
}

// Names are compared exactly, so pass a result of encoding_for_label and not a raw label such as
// "UTF8" or "latin1", which would fall through to UTF-8.
std::string decode_text(std::string_view bytes, std::string_view encoding) {
  if (encoding == "utf-8") return decode_utf8(bytes);
  if (encoding == "utf-16le") return decode_utf16(bytes, false);
  if (encoding == "utf-16be") return decode_utf16(bytes, true);
  if (encoding == "iso-8859-16") return decode_iso8859_16(bytes);
  if (encoding == "x-user-defined") return decode_user_defined(bytes);
  // Any non-empty input becomes a single U+FFFD, written here as its three UTF-8 bytes; the
  // content is not decoded.
  if (encoding == "replacement") return bytes.empty() ? std::string() : std::string("\xEF\xBF\xBD");
  for (const auto& [name, converter] : kIcuConverters) {
    if (name == encoding) return decode_with_icu(bytes, converter, encoding);
  }
  return decode_utf8(bytes);
}

// The mark outranks the header: FF FE 41 00 reads as "A" even if the Content-Type says
// windows-1252. Without a mark, "text/plain; charset=Latin1" leads to windows-1252.
std::string decode_body(std::string_view bytes, std::string_view content_type) {
  if (bytes.starts_with("\xEF\xBB\xBF")) return decode_utf8(bytes.substr(3));
  if (bytes.starts_with("\xFF\xFE")) return decode_utf16(bytes.substr(2), false);
  if (bytes.starts_with("\xFE\xFF")) return decode_utf16(bytes.substr(2), true);
  std::string_view encoding = "utf-8";
  if (const auto label = charset_parameter(content_type)) {
    // A label that names no encoding leaves the UTF-8 default in place.
    if (const auto named = encoding_for_label(*label)) encoding = *named;
  }
  return decode_text(bytes, encoding);
}

// Decoding UTF-8 to UTF-8 leaves well-formed text alone and repairs the rest. A leading byte-order
// mark is not removed, unlike in decode_body.
std::string sanitize_utf8(std::string_view bytes) { return decode_utf8(bytes); }

}  // namespace talvo::http
