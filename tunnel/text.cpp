/*
 * Trims, lower-cases, compares and escapes text that may hold broken UTF-8. Each public function
 * walks its input with utf8StepAt, which gives a code point and the bytes it took; a negative code
 * point marks a byte that is not valid UTF-8. Such bytes are kept, compared or escaped one at a
 * time and never stop the walk. Nothing is shared between calls.
 */
#include "tunnel/text.h"

#include <unicode/uchar.h>

#include <cstdint>
#include <cstdio>

#include "platform/utf8.h"

namespace tunnel {
namespace {

using Step = talvo::platform::Utf8Step;
using talvo::platform::utf8StepAt;

// The call must stay qualified, since the plain name would find this wrapper again and recurse.
void appendUtf8(std::string& out, int32_t cp) {
  talvo::platform::appendUtf8(out, static_cast<char32_t>(cp));
}

void appendHex(std::string& out, const char* form, unsigned v) {
  // The longest form in use, \U with eight digits, takes 10 characters and the terminator.
  char buf[16];
  std::snprintf(buf, sizeof buf, form, v);
  out += buf;
}

bool isSpace(int32_t cp) { return cp >= 0 && u_isUWhiteSpace(cp); }

// Printable: letters, marks, numbers, punctuation, symbols and the ASCII
// space; every other space, format and control character is escaped.
bool isPrintable(int32_t cp) {
  // The ASCII space has to pass here, because the mask below leaves out separators; that is why
  // U+00A0 is escaped. Negative values fail this range too.
  if (cp < 0x80) return cp >= 0x20 && cp < 0x7F;
  const uint32_t mask = U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK | U_GC_P_MASK | U_GC_S_MASK;
  return (U_GET_GC_MASK(cp) & mask) != 0;
}

}  // namespace

std::string_view trimSpace(std::string_view s) {
  // A start equal to s.size() means that no visible character was found yet. For " a b " start
  // becomes 1 and end moves to 2, then 4, which gives "a b".
  size_t start = s.size();
  size_t end = 0;
  for (size_t i = 0; i < s.size();) {
    Step st = utf8StepAt(s, i);
    if (!isSpace(st.cp)) {
      if (start == s.size()) start = i;
      end = i + st.len;
    }
    i += st.len;
  }
  // The result is a view into the caller's text, even when it is empty.
  if (start == s.size()) return s.substr(0, 0);
  return s.substr(start, end - start);
}

std::string toLower(std::string_view s) {
  std::string out;
  // Only an estimate, as a mapping can change the byte length: U+023A takes two bytes, its lower
  // case U+2C65 three.
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    Step st = utf8StepAt(s, i);
    if (st.cp < 0) {
      out += s[i];
    } else {
      appendUtf8(out, u_tolower(st.cp));
    }
    i += st.len;
  }
  return out;
}

bool equalFold(std::string_view a, std::string_view b) {
  // Each text has its own index because equal characters may differ in length: the Kelvin sign
  // U+212A takes three bytes and folds to the one-byte k.
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    Step x = utf8StepAt(a, i);
    Step y = utf8StepAt(b, j);
    if (x.cp < 0 || y.cp < 0) {
      // An invalid byte matches only the same invalid byte, never a character.
      if (x.cp >= 0 || y.cp >= 0 || a[i] != b[j]) return false;
    } else if (u_foldCase(x.cp, U_FOLD_CASE_DEFAULT) != u_foldCase(y.cp, U_FOLD_CASE_DEFAULT)) {
      return false;
    }
    i += x.len;
    j += y.len;
  }
  return i == a.size() && j == b.size();
}

std::string quote(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    Step st = utf8StepAt(s, i);
    int32_t cp = st.cp;
    if (cp < 0) {
      // The cast keeps a signed char from being sign-extended: byte 0xFF gives \xff, not eight
      // digits.
      appendHex(out, "\\x%02x", static_cast<uint8_t>(s[i]));
    } else if (cp == '"' || cp == '\\') {
      out += '\\';
      out += static_cast<char>(cp);
    } else if (isPrintable(cp)) {
      out.append(s.substr(i, st.len));
    } else {
      switch (cp) {
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\v':
          out += "\\v";
          break;
        default:
          if (cp < 0x20 || cp == 0x7F) {
            appendHex(out, "\\x%02x", static_cast<unsigned>(cp));
          } else if (cp < 0x10000) {
            appendHex(out, "\\u%04x", static_cast<unsigned>(cp));
          } else {
            appendHex(out, "\\U%08x", static_cast<unsigned>(cp));
          }
      }
    }
    i += st.len;
  }
  out += '"';
  return out;
}

std::string escapeControls(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    Step st = utf8StepAt(s, i);
    int32_t cp = st.cp;
    // This must come first, as a negative value would also pass the test for cp < 0x20 below.
    if (cp < 0) {
      appendHex(out, "\\x%02x", static_cast<uint8_t>(s[i]));
    } else if (cp == '\n') {
      out += "\\n";
    } else if (cp == '\r') {
      out += "\\r";
    } else if (cp == '\t') {
      out += "\\t";
    } else if (cp < 0x20 || cp == 0x7F) {
      appendHex(out, "\\x%02x", static_cast<unsigned>(cp));
    } else if ((cp >= 0x80 && cp < 0xA0) || cp == 0x2028 || cp == 0x2029) {
      appendHex(out, "\\u%04x", static_cast<unsigned>(cp));
    } else {
      // Quotes, backslashes and spaces such as U+00A0 pass unchanged here, unlike in quote.
      out.append(s.substr(i, st.len));
    }
    i += st.len;
  }
  return out;
}

}  // namespace tunnel
