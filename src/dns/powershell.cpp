/*
 * Builds PowerShell command lines, runs them and reduces each run to output or an error text. A
 * script is encoded as UTF-16LE in Base64, so its quotes and line breaks need no escaping on the
 * command line. An elevated run nests two scripts: the inner one is encoded into the outer one,
 * which then takes the same path as a plain run. No state is kept between runs.
 */
#include "src/dns/powershell.h"

#include <array>

#include "platform/powershell_scripts.h"
#include "platform/utf8.h"
#include "src/dns/text.h"
#include "src/http/ascii.h"
#include "src/http/charset.h"

namespace talvo::dns {

namespace {

namespace ps_script = platform::ps_script;

// Packs three bytes into 24 bits and emits four 6-bit characters. One leftover byte gives two
// characters and "==", two give three and "=". The UTF-16LE bytes 41 00 of "A" become "QQA=".
std::string base64(const std::string& bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const auto n = (static_cast<unsigned char>(bytes[i]) << 16) |
                   (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                   static_cast<unsigned char>(bytes[i + 2]);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += kAlphabet[n & 63];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest == 1) {
    const auto n = static_cast<unsigned char>(bytes[i]) << 16;
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += "==";
  } else if (rest == 2) {
    const auto n = (static_cast<unsigned char>(bytes[i]) << 16) |
                   (static_cast<unsigned char>(bytes[i + 1]) << 8);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += '=';
  }
  return out;
}

// Low byte first, whatever the machine's own byte order.
void put_unit(std::string& out, std::uint16_t unit) {
  out += static_cast<char>(unit & 0xFF);
  out += static_cast<char>(unit >> 8);
}

constexpr bool is_single_quote(char32_t c) { return c == U'\'' || (c >= 0x2018 && c <= 0x201B); }

}  // namespace

std::string encode_powershell_command(std::string_view script) {
  std::string utf16;
  for (char32_t cp : code_points(script)) {
    if (cp >= 0x10000) {
      // Example: U+1F600 leaves v = 0xF600, whose upper bits give 0xD83D and whose low ten bits
      // give 0xDE00.
      const char32_t v = cp - 0x10000;
      put_unit(utf16, static_cast<std::uint16_t>(0xD800 + (v >> 10)));
      put_unit(utf16, static_cast<std::uint16_t>(0xDC00 + (v & 0x3FF)));
    } else {
      put_unit(utf16, static_cast<std::uint16_t>(cp));
    }
  }
  return base64(utf16);
}

std::vector<std::string> powershell_command_line(const std::filesystem::path& program,
                                                 std::string_view script) {
  return {program.string(),
          "-NoProfile",
          "-NonInteractive",
          "-ExecutionPolicy",
          "Bypass",
          "-EncodedCommand",
          encode_powershell_command(script)};
}

// Exit code 0xFFFFFFFF, for example, reads as "failed:-1".
std::string format_exit_failure(std::uint32_t code) {
  return "failed:" + std::to_string(static_cast<std::int32_t>(code));
}

// The exit code decides first: with code 0 the error output is ignored, even if it holds the
// cancellation words. Lower-casing makes the search independent of case, and both spellings are
// accepted.
PsOutcome classify_powershell_exit(std::uint32_t code, std::string_view out, std::string_view err) {
  if (code == 0) return PsOutcome{std::nullopt, trim_unicode(out)};
  const std::string lowered = http::lower_ascii(http::sanitize_utf8(err));
  if (lowered.find("canceled by the user") != std::string::npos ||
      lowered.find("cancelled by the user") != std::string::npos) {
    return PsOutcome{"uac_denied", {}};
  }
  return PsOutcome{format_exit_failure(code), {}};
}

// The stop preference comes before the try block so that errors which would otherwise let the
// script run on reach the catch. The newline after the script keeps the exit line intact even when
// the script ends in a line comment.
std::string elevated_inner_script(std::string_view script) {
  std::string s;
  s.append(ps_script::kStop).append("\n").append(ps_script::kTry).append("\n");
  s += script;
  s.append("\n").append(ps_script::kExitZero).append("\n").append(ps_script::kCatch);
  return s;
}

std::string elevated_outer_script(std::string_view inner_script) {
  // With the Stop preference a Start-Process that fails (the prompt refused,
  // the program missing) ends the script with exit code 1 and its message
  // on the error output; a process object without an exit code counts as a
  // failure too. Without these two lines both would end in `exit $null`,
  // which is exit code 0: success.
  std::string s;
  s.append(ps_script::kStop).append("\n").append(ps_script::kElevate);
  s += "'-NoProfile','-NonInteractive','-ExecutionPolicy','Bypass','-WindowStyle','Hidden','-"
       "EncodedCommand','";
  // The Base64 alphabet contains no quote character, so the encoded script can sit inside single
  // quotes without ps_quote.
  s += encode_powershell_command(inner_script);
  s += "'\n";
  s.append(ps_script::kElevateNoExitCode).append("\n").append(ps_script::kElevateExit);
  return s;
}

// Doubles the quotes inside the text but does not add the enclosing pair; the caller writes those.
// "it's" becomes "it''s".
std::string ps_quote(std::string_view text) {
  std::string out;
  for (char32_t cp : code_points(text)) {
    platform::appendUtf8(out, cp);
    if (is_single_quote(cp)) platform::appendUtf8(out, cp);
  }
  return out;
}

PsOutcome run_powershell(const PowerShell& ps, std::string_view script) {
  auto ran = ps.processes.run(powershell_command_line(ps.program, script), std::string());
  if (!ran) return PsOutcome{"failed:" + ran.error().text, {}};
  const platform::ProcessOutput& out = ran.value();
  // This must precede the cast below, which would turn a negative value into a large exit code and
  // lose the signal. Signal 9 gives "failed:ended by signal 9".
  if (out.exitCode < 0) {
    return PsOutcome{"failed:ended by signal " + std::to_string(out.signal), {}};
  }
  return classify_powershell_exit(static_cast<std::uint32_t>(out.exitCode), out.out, out.err);
}

PsOutcome run_powershell_elevated(const PowerShell& ps, std::string_view script) {
  PsOutcome outer = run_powershell(ps, elevated_outer_script(elevated_inner_script(script)));
  outer.output.clear();
  return outer;
}

}  // namespace talvo::dns
