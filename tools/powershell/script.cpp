/*
 * Turns command text into one of a few known script values, or into Unsupported with the line that
 * did not fit. parse_script decodes the text to code points, splits it into lines and matches each
 * with a Cursor against the fixed texts of ps_script, taking only the quoted strings as data. The
 * other two entry points serve the steps around it: decode_encoded_command yields the text to
 * parse, and split_windows_arguments breaks up argument text taken from a parsed script. No state
 * outlives a call.
 */
#include "tools/powershell/script.h"

#include <cstdint>

#include "platform/powershell_scripts.h"
#include "platform/utf8.h"

namespace talvo::powershell {

namespace {

using namespace talvo::platform::ps_script;

std::u32string to_u32(std::string_view s) { return talvo::platform::decodeUtf8(s); }

void put_utf8(std::string& out, char32_t cp) { talvo::platform::appendUtf8(out, cp); }

std::string to_utf8(std::u32string_view s) { return talvo::platform::encodeUtf8(s); }

// PowerShell also accepts the typographic single quotes U+2018 to U+201B as string delimiters, so
// one of these can close a string that a plain quote opened.
constexpr bool is_single_quote(char32_t c) { return c == U'\'' || (c >= 0x2018 && c <= 0x201B); }

// Reads one line of script from the left: literal text and quoted strings.
class Cursor {
 public:
  // The cursor only views the line, so the line's text must outlive it.
  explicit Cursor(std::u32string_view line) : s_(line) {}

  // Moves on only after a full match. A mismatch leaves the position alone, which lets list()
  // probe for a comma and stop cleanly.
  bool lit(std::string_view text) {
    const std::u32string want = to_u32(text);
    if (s_.substr(pos_, want.size()) != want) return false;
    pos_ += want.size();
    return true;
  }

  // Two quotes in a row inside the string stand for one, and the second is the one kept: 'it''s'
  // reads as it's. On failure out is untouched, but the position may already have moved.
  bool str(std::string& out) {
    if (pos_ >= s_.size() || !is_single_quote(s_[pos_])) return false;
    ++pos_;
    std::u32string value;
    while (pos_ < s_.size()) {
      const char32_t c = s_[pos_++];
      if (is_single_quote(c)) {
        if (pos_ < s_.size() && is_single_quote(s_[pos_])) {
          value += s_[pos_++];
          continue;
        }
        out = to_utf8(value);
        return true;
      }
      value += c;
    }
    return false;  // the string never ends
  }

  // Needs at least one string, and a comma must be followed by another. After a failure out may
  // hold the strings read so far.
  bool list(std::vector<std::string>& out) {
    std::string one;
    if (!str(one)) return false;
    out.push_back(one);
    while (lit(",")) {
      if (!str(one)) return false;
      out.push_back(one);
    }
    return true;
  }

  bool end() const { return pos_ == s_.size(); }

 private:
  std::u32string_view s_;
  std::size_t pos_ = 0;
};

// Every shape gets a fresh cursor and a fresh result, since a failed attempt may stop midway with
// fields partly filled. The end() checks reject a known statement with anything after it.
std::optional<Statement> parse_statement(std::u32string_view line) {
  {
    Cursor c(line);
    RemoveRules r;
    if (c.lit(kTagged) && c.str(r.tag) && c.lit(kRemoveTagged) && c.end()) {
      return r;
    }
  }
  {
    Cursor c(line);
    AddRule a;
    if (c.lit(kAdd) && c.list(a.namespaces) && c.lit(kAddServers) && c.str(a.server) &&
        c.lit(kAddComment) && c.str(a.comment) && c.lit(kAddEnd) && c.end()) {
      return a;
    }
  }
  {
    Cursor c(line);
    if (c.lit(kClearCache) && c.end()) return ClearCache{};
  }
  return std::nullopt;
}

// Yields one line more than there are newlines: empty text gives one empty line, and "a\n" gives
// "a" and an empty line. A carriage return stays part of its line.
std::vector<std::u32string> split_lines(std::u32string_view text) {
  std::vector<std::u32string> lines;
  std::size_t start = 0;
  for (;;) {
    const std::size_t nl = text.find(U'\n', start);
    if (nl == std::u32string_view::npos) {
      lines.emplace_back(text.substr(start));
      return lines;
    }
    lines.emplace_back(text.substr(start, nl - start));
    start = nl + 1;
  }
}

bool line_is(const std::u32string& line, std::string_view text) {
  Cursor c(line);
  return c.lit(text) && c.end();
}

}  // namespace

std::variant<Script, Unsupported> parse_script(std::string_view text) {
  const std::u32string all = to_u32(text);
  const std::vector<std::u32string> lines = split_lines(all);

  if (lines.size() == 1) {
    {
      Cursor c(lines[0]);
      Query q;
      if (c.lit(kTagged) && c.str(q.tag) && c.lit(kQueryTagged) && c.end()) {
        return Script{q};
      }
    }
    {
      Cursor c(lines[0]);
      ServiceRemove r;
      if (c.lit(kServiceRemove) && c.str(r.tag) && c.lit(kServiceRemoveEnd) && c.end()) {
        return Script{r};
      }
    }
    return Unsupported{to_utf8(lines[0])};
  }

  // Five lines are the least: two opening lines, one statement and two closing lines. With six, i
  // takes the values 2 and 3. Which statements may follow each other is not judged here.
  if (lines.size() >= 5 && line_is(lines[0], kStop) && line_is(lines[1], kTry) &&
      line_is(lines[lines.size() - 2], kExitZero) && line_is(lines.back(), kCatch)) {
    Inner inner;
    for (std::size_t i = 2; i + 2 < lines.size(); ++i) {
      auto st = parse_statement(lines[i]);
      if (!st) return Unsupported{to_utf8(lines[i])};
      inner.statements.push_back(*st);
    }
    return Script{inner};
  }

  // The second line chooses between Outer and Launch. Once it has matched, a later mismatch is
  // reported as that later line, which points closer to the cause.
  if (lines.size() == 4 && line_is(lines[0], kStop)) {
    {
      Cursor c(lines[1]);
      Outer o;
      if (c.lit(kElevate) && c.list(o.arguments) && c.end()) {
        if (!line_is(lines[2], kElevateNoExitCode)) {
          return Unsupported{to_utf8(lines[2])};
        }
        if (!line_is(lines[3], kElevateExit)) return Unsupported{to_utf8(lines[3])};
        return Script{o};
      }
    }
    if (line_is(lines[1], kSid)) {
      // The argument text is kept in two halves because the SID that belongs between them is only
      // looked up when the launch runs.
      Launch l;
      Cursor a(lines[2]);
      if (!(a.lit(kLaunchArgs) && a.str(l.prefix) && a.lit(kLaunchArgsSid) && a.str(l.suffix) &&
            a.end())) {
        return Unsupported{to_utf8(lines[2])};
      }
      Cursor s(lines[3]);
      if (!(s.lit(kLaunch) && s.str(l.program) && s.lit(kLaunchEnd) && s.end())) {
        return Unsupported{to_utf8(lines[3])};
      }
      return Script{l};
    }
    return Unsupported{to_utf8(lines[1])};
  }

  // No arrangement matched, so the first line that is not known by itself is the most useful one
  // to report.
  for (const auto& line : lines) {
    if (!line_is(line, kStop) && !parse_statement(line)) return Unsupported{to_utf8(line)};
  }
  // Statements we know, in an arrangement our programs never emit.
  return Unsupported{to_utf8(lines[0])};
}

// Splits by the C runtime's rules. in_arg is kept apart from current so that an empty quoted
// argument still counts: a "" b gives three arguments, the middle one empty.
std::vector<std::string> split_windows_arguments(std::string_view text) {
  std::vector<std::string> args;
  std::string current;
  bool in_arg = false;
  bool quoted = false;
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c == '\\') {
      std::size_t n = 0;
      while (i < text.size() && text[i] == '\\') {
        ++n;
        ++i;
      }
      in_arg = true;
      // Backslashes are special only before a quote, where each pair becomes one. Three before a
      // quote give one backslash and a literal quote; two give one backslash, and the quote then
      // opens or closes a quoted part.
      if (i < text.size() && text[i] == '"') {
        current.append(n / 2, '\\');
        if (n % 2 == 1) {
          current += '"';
          ++i;
        }
        // An even count leaves the quote to toggle below.
      } else {
        current.append(n, '\\');
      }
      continue;
    }
    if (c == '"') {
      in_arg = true;
      // Inside quotes a doubled quote is a literal one and the quoted part goes on: "a""b" gives
      // a"b.
      if (quoted && i + 1 < text.size() && text[i + 1] == '"') {
        current += '"';
        i += 2;
        continue;
      }
      quoted = !quoted;
      ++i;
      continue;
    }
    if ((c == ' ' || c == '\t') && !quoted) {
      if (in_arg) args.push_back(current);
      current.clear();
      in_arg = false;
      ++i;
      continue;
    }
    current += c;
    in_arg = true;
    ++i;
  }
  // Text still open at the end, even in an unclosed quote, becomes the last argument.
  if (in_arg) args.push_back(current);
  return args;
}

std::optional<std::string> decode_encoded_command(std::string_view b64) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  if (b64.size() % 4 != 0) return std::nullopt;
  std::string bytes;
  for (std::size_t i = 0; i < b64.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = b64[i + static_cast<std::size_t>(k)];
      // Padding counts only in the last two places of the final group; the check on pad below
      // rejects a character that follows it, as in "QQ=A".
      if (c == '=' && i + 4 == b64.size() && k >= 2) {
        v[k] = 0;
        ++pad;
        continue;
      }
      if (pad > 0) return std::nullopt;
      v[k] = value(c);
      if (v[k] < 0) return std::nullopt;
    }
    // Four 6-bit values make 24 bits, and each padding sign drops one byte. "QQA=" has the values
    // 16, 16, 0, 0, so n is 0x410000 and the bytes 0x41 0x00 come out: the letter A in UTF-16LE.
    const std::uint32_t n =
        (static_cast<std::uint32_t>(v[0]) << 18) | (static_cast<std::uint32_t>(v[1]) << 12) |
        (static_cast<std::uint32_t>(v[2]) << 6) | static_cast<std::uint32_t>(v[3]);
    bytes += static_cast<char>((n >> 16) & 0xFF);
    if (pad < 2) bytes += static_cast<char>((n >> 8) & 0xFF);
    if (pad < 1) bytes += static_cast<char>(n & 0xFF);
  }
  // UTF-16 needs whole pairs of bytes. Empty input passes and gives an empty script, not a
  // failure.
  if (bytes.size() % 2 != 0) return std::nullopt;
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); i += 2) {
    char32_t u = static_cast<unsigned char>(bytes[i]) |
                 (static_cast<char32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8);
    if (u >= 0xD800 && u <= 0xDBFF && i + 3 < bytes.size()) {
      const char32_t lo = static_cast<unsigned char>(bytes[i + 2]) |
                          (static_cast<char32_t>(static_cast<unsigned char>(bytes[i + 3])) << 8);
      if (lo >= 0xDC00 && lo <= 0xDFFF) {
        // Joins a surrogate pair: 0xD83D and 0xDE00 give 0x10000 + 0xF400 + 0x200 = 0x1F600. The
        // extra step of two skips the low half.
        put_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00));
        i += 2;
        continue;
      }
    }
    // A surrogate without its partner has no valid UTF-8 form, so the replacement character takes
    // its place and decoding goes on.
    if (u >= 0xD800 && u <= 0xDFFF) u = 0xFFFD;
    put_utf8(out, u);
  }
  return out;
}

}  // namespace talvo::powershell
