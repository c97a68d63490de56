/*
 * Pins the exact text sent to PowerShell and the meaning given to what comes back. A script is
 * encoded, run as the last argument, and its exit code and error output become either trimmed
 * output or an error string; elevated scripts are first wrapped in an inner and an outer script.
 * No real process starts: FakeProcesses records the calls and its handler supplies the results.
 */
#include "src/dns/powershell.h"

#include <gtest/gtest.h>

#include "platform/testing/fake_processes.h"
#include "tools/powershell/script.h"

namespace talvo::dns {
namespace {

using platform::ProcessOutput;
using platform::testing::FakeProcesses;

// Each UTF-16 unit is written low byte first, without a byte order mark. "A" is U+0041, so bytes
// 41 00 and "QQA="; U+1F600 becomes the units D83D DE00, so bytes 3D D8 00 DE.
TEST(EncodePowerShellCommand, Utf16LeInBase64) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"A", "QQA="},
      {"ab", "YQBiAA=="},
      {"exit 0", "ZQB4AGkAdAAgADAA"},
      {"\xF0\x9F\x98\x80", "PdgA3g=="},  // U+1F600 as a surrogate pair
      {"\xD8\xB3", "MwY="},              // a Persian letter, U+0633
  };
  for (const auto& [script, encoded] : cases) {
    EXPECT_EQ(encode_powershell_command(script), encoded) << script;
    // The stand-in reads back exactly what was meant.
    EXPECT_EQ(powershell::decode_encoded_command(encoded), script) << encoded;
  }
}

// Exit code 0 wins over any error text, even the cancel message. Otherwise that message, in either
// spelling and any letter case, gives uac_denied, and the rest give "failed:" with the code read
// as signed 32-bit: 4294967295 becomes -1. Output loses outer white space, including U+00A0, and
// an invalid byte turns into U+FFFD.
TEST(PowerShellRunner, ClassifiesExitCodesAndErrorOutput) {
  struct Case {
    std::uint32_t code;
    const char* out;
    const char* err;
    std::optional<std::string> error;
    const char* output;
  };
  const Case cases[] = {
      {0, "  x\r\n", "The operation was canceled by the user.", std::nullopt, "x"},
      {0, " \t\r\n\xC2\xA0", "", std::nullopt, ""},
      {0,
       "\xFF"
       "ok",
       "", std::nullopt,
       "\xEF\xBF\xBD"
       "ok"},
      {1, "", "Start-Process : THE OPERATION WAS CANCELED BY THE USER.", "uac_denied", ""},
      {1, "", "... cancelled by the user", "uac_denied", ""},
      {1, "", "Access is denied.", "failed:1", ""},
      {255, "", "", "failed:255", ""},
      {4294967295u, "", "", "failed:-1", ""},
      {2147483648u, "", "", "failed:-2147483648", ""},
  };
  for (const auto& c : cases) {
    const PsOutcome r = classify_powershell_exit(c.code, c.out, c.err);
    EXPECT_EQ(r.error, c.error) << c.code << " " << c.err;
    EXPECT_EQ(r.output, c.output) << c.code;
  }
}

// The arguments are compared one by one because the script must arrive as a single encoded item,
// with no quoting of its own. Input stays empty and no environment is set.
TEST(PowerShellRunner, StartsTheProgramWithTheExactCommandLine) {
  FakeProcesses fake;
  fake.handler = [](const FakeProcesses::Call&) {
    return ProcessOutput{0, 0, "10.1.2.3|2\r\n", ""};
  };
  const PowerShell ps{fake, "/opt/talvo/powershell"};
  const PsOutcome r = run_powershell(ps, "Get-Thing");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.output, "10.1.2.3|2");
  const auto runs = fake.runs();
  ASSERT_EQ(runs.size(), 1u);
  const auto& call = runs[0];
  EXPECT_EQ(call.argv,
            (std::vector<std::string>{"/opt/talvo/powershell", "-NoProfile", "-NonInteractive",
                                      "-ExecutionPolicy", "Bypass", "-EncodedCommand",
                                      encode_powershell_command("Get-Thing")}));
  EXPECT_EQ(call.input, "");
  EXPECT_FALSE(call.options.env.has_value());
}

TEST(PowerShellRunner, AProgramThatCannotRunOrEndsBySignalFails) {
  FakeProcesses fake;
  fake.faults.failOn("run", platform::Error::make(platform::Errc::NotFound, "cannot start x"));
  const PowerShell ps{fake, "/x"};
  EXPECT_EQ(run_powershell(ps, "a").error, "failed:cannot start x");
  // The second field is the signal. It decides the error here, and neither the code -1 nor the
  // printed "out" shows up in it.
  fake.handler = [](const FakeProcesses::Call&) { return ProcessOutput{-1, 9, "out", ""}; };
  EXPECT_EQ(run_powershell(ps, "a").error, "failed:ended by signal 9");
}

// The body's encoding sits inside the outer script, which is encoded again when run. Failing
// closed means that a missing process or exit code ends with 1, so it cannot pass for success.
TEST(PowerShellRunner, ElevatedScriptsAreWrappedTwiceAndFailClosed) {
  const std::string body = "Clear-DnsClientCache";
  const std::string inner = elevated_inner_script(body);
  EXPECT_EQ(
      inner,
      "$ErrorActionPreference = 'Stop'\ntry {\nClear-DnsClientCache\n  exit 0\n} catch { exit "
      "3 }");
  EXPECT_EQ(elevated_outer_script(inner),
            "$ErrorActionPreference = 'Stop'\n"
            "$p = Start-Process -FilePath 'powershell.exe' -Verb RunAs -WindowStyle Hidden -Wait "
            "-PassThru -ArgumentList "
            "'-NoProfile','-NonInteractive','-ExecutionPolicy','Bypass','-WindowStyle','Hidden','-"
            "EncodedCommand','" +
                encode_powershell_command(inner) +
                "'\n"
                "if ($null -eq $p -or $null -eq $p.ExitCode) { exit 1 }\n"
                "exit $p.ExitCode");

  FakeProcesses fake;
  std::string seen;
  fake.handler = [&](const FakeProcesses::Call& call) {
    seen = powershell::decode_encoded_command(call.argv.back()).value_or("?");
    return ProcessOutput{0, 0, "printed by the script", ""};
  };
  const PowerShell ps{fake, "/x"};
  const PsOutcome ok = run_powershell_elevated(ps, body);
  EXPECT_TRUE(ok.ok());
  // An elevated run drops whatever was printed; only success or the error is passed on.
  EXPECT_EQ(ok.output, "");
  EXPECT_EQ(seen, elevated_outer_script(inner));

  fake.handler = [](const FakeProcesses::Call&) { return ProcessOutput{3, 0, "", "boom"}; };
  EXPECT_EQ(run_powershell_elevated(ps, body).error, "failed:3");
}

// Only the inside of the string is produced; the caller adds the enclosing quotes. Each of the
// five characters is doubled as itself, never replaced by a plain apostrophe, and curly double
// quotes stay as they are.
TEST(PsQuote, DoublesEveryCharacterThatEndsASingleQuotedString) {
  EXPECT_EQ(ps_quote("plain C:\\path"), "plain C:\\path");
  EXPECT_EQ(ps_quote("it's"), "it''s");
  // U+2018, U+2019, U+201A and U+201B end a string as the apostrophe does.
  EXPECT_EQ(ps_quote("a\u2018b\u2019c\u201Ad\u201Be"),
            "a\u2018\u2018b\u2019\u2019c\u201A\u201Ad\u201B\u201Be");
  EXPECT_EQ(ps_quote("\u201C\"double\"\u201D"), "\u201C\"double\"\u201D");
}

}  // namespace
}  // namespace talvo::dns
