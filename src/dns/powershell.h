#pragma once

// Running Windows PowerShell scripts: plainly as the signed-in user, or with
// administrator rights through the elevation prompt. Here the program is the
// project's stand-in beside the desktop program (never searched for on
// PATH); it takes the same command line as the real one.
//
// Both runners block until PowerShell has ended, an elevation prompt
// included, with no time-out of their own: call them from blocking jobs.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/processes.h"

namespace talvo::dns {

// Where PowerShell is and how to start it.
struct PowerShell {
  platform::Processes& processes;
  std::filesystem::path program;
};

// The stand-in's file name, in the desktop program's folder.
inline constexpr const char* kPowerShellName = "powershell";

// What a run gives: the output text on success, or an error text
// (`uac_denied`, `failed:` and an exit code, `failed:` and the system's
// description). Callers pass errors on unchanged.
struct PsOutcome {
  std::optional<std::string> error;
  std::string output;
  bool ok() const { return !error.has_value(); }
};

// The script's UTF-16LE code units (no byte-order mark, surrogate pairs
// beyond U+FFFF) in standard Base64 with padding, on one line. Ill-formed
// UTF-8 in the script becomes U+FFFD.
std::string encode_powershell_command(std::string_view script);

// The exact command line: the program and the five options with the
// encoded script.
std::vector<std::string> powershell_command_line(const std::filesystem::path& program,
                                                 std::string_view script);

// "failed:" and the exit code read as a signed 32-bit number.
std::string format_exit_failure(std::uint32_t code);

// How a run that exited with `code` ends: its trimmed output, uac_denied
// when the error output holds the cancellation words, else failed:code.
PsOutcome classify_powershell_exit(std::uint32_t code, std::string_view out, std::string_view err);

// The script wrapped so that it stops at its first error: exit 0 when every
// statement ran, 3 as soon as one fails.
std::string elevated_inner_script(std::string_view script);

// The plain script that runs the encoded inner one elevated and waits for
// it. It fails closed: a refused prompt, a failed start or a missing exit
// code ends it with a non-zero code, never 0.
std::string elevated_outer_script(std::string_view inner_script);

// Text for a PowerShell single-quoted string: every character that ends
// one (the apostrophe and the curly single quotes U+2018 to U+201B) is
// doubled, which PowerShell reads back as the one character.
std::string ps_quote(std::string_view text);

PsOutcome run_powershell(const PowerShell& ps, std::string_view script);
// Success carries no output: the elevated PowerShell's own output goes
// nowhere.
PsOutcome run_powershell_elevated(const PowerShell& ps, std::string_view script);

}  // namespace talvo::dns
