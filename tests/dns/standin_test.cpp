// The stand-in PowerShell run as the programs run it, shape by shape.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <thread>

#include "src/dns/powershell.h"
#include "src/dns/zones.h"
#include "tests/dns/dns_fixture.h"
#include "tools/powershell/script.h"

namespace talvo::dns::testing {
namespace {

class StandIn : public ::testing::Test {
 protected:
  StandIn() : table(dir.path() / "nrpt.json") { processes.set("TALVO_PS_NRPT", table.string()); }

  platform::ProcessOutput run(const std::vector<std::string>& args) {
    std::vector<std::string> argv{TALVO_POWERSHELL};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = processes.run(argv, "", {});
    // Checks that the process could be run; a non-zero exit code is a normal result that the
    // caller examines. On failure an empty output is returned so that the test goes on and
    // reports.
    EXPECT_TRUE(r.ok());
    return r.ok() ? r.value() : platform::ProcessOutput{};
  }
  // PowerShell expects Base64 of UTF-16LE text after -EncodedCommand, so the script passes through
  // without any quoting on the command line.
  platform::ProcessOutput encoded(const std::string& script) {
    return run({"-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass", "-EncodedCommand",
                encode_powershell_command(script)});
  }
  // Gives an empty table when the file cannot be read, so a missing file and a table without rules
  // look the same to the caller.
  platform::NrptTable read() {
    auto t = platform::readNrptTable(table.string());
    return t.ok() ? t.value() : platform::NrptTable{};
  }
  void write(const platform::NrptTable& t) {
    // The writer returns an error that is false on success. A failed ASSERT leaves just this
    // helper, not the test that called it.
    ASSERT_FALSE(platform::writeNrptTable(table.string(), t));
  }

  http::testing::TempDir dir;
  std::filesystem::path table;
  EnvProcesses processes;
  PowerShell shell() { return PowerShell{processes, TALVO_POWERSHELL}; }
};

const std::string kServiceRemove =
    "$r = @(Get-DnsClientNrptRule | Where-Object { $_.Comment -eq 'talvo' }); $r | "
    "ForEach-Object { Remove-DnsClientNrptRule -Name $_.Name -Force }; $r.Count";

TEST_F(StandIn, QueryPrintsTheFirstTaggedRuleWithWindowsLineEnds) {
  EXPECT_EQ(encoded(query_script()).out, "");  // no table yet: no rule
  // The first rule has another tag and is passed over, and the third is ours but comes second
  // among the matches. The answer is therefore the two servers of {2} and its 3 namespaces.
  write({{{"{1}", {"x.test"}, {"10.0.0.9"}, "other"},
          {"{2}", {".a.test", "a.test", ".b.test"}, {"10.1.2.3", "10.1.2.4"}, "TALVO"},
          {"{3}", {"c.test"}, {"10.0.0.1"}, "talvo"}},
         0});
  const auto out = encoded(query_script());
  EXPECT_EQ(out.exitCode, 0);
  // -eq ignores case, so TALVO is ours.
  EXPECT_EQ(out.out, "10.1.2.3,10.1.2.4|3\r\n");
  // The runner strips the line end that the raw output above still has.
  const auto r = run_powershell(shell(), query_script());
  EXPECT_EQ(r.output, "10.1.2.3,10.1.2.4|3");
}

TEST_F(StandIn, ChangesNeedRootAndFailLoudlyWithout) {
  if (geteuid() == 0) GTEST_SKIP() << "runs as root: every change is allowed";
  // Passes the inner script directly, without the outer one that asks for elevation, so the
  // refused change shows in the script's own exit code.
  const auto out = encoded(elevated_inner_script(off_script()));
  EXPECT_EQ(out.exitCode, 3);
}

TEST_F(StandIn, ElevatedAddAndOffThroughTheRunner) {
  SKIP_UNLESS_ROOT();
  // A rule with another tag, which must outlive each add and off below.
  write({{{"{keep}", {"x.test"}, {"10.0.0.9"}, "other"}}, 0});
  ASSERT_TRUE(run_powershell_elevated(shell(), add_script({"a.test"}, "10.1.2.3")).ok());
  auto t = read();
  ASSERT_EQ(t.rules.size(), 2u);
  // One zone becomes two namespaces, with and without the leading dot. Ours comes after {keep},
  // hence index 1.
  EXPECT_EQ(t.rules[1].namespaces, (std::vector<std::string>{".a.test", "a.test"}));
  EXPECT_EQ(t.cacheClears, 1u);
  // A second add replaces ours.
  ASSERT_TRUE(run_powershell_elevated(shell(), add_script({"b.test"}, "10.1.2.4")).ok());
  t = read();
  // Still two rules: without the replacement, a second add would leave three.
  ASSERT_EQ(t.rules.size(), 2u);
  EXPECT_EQ(t.rules[1].nameServers, std::vector<std::string>{"10.1.2.4"});
  ASSERT_TRUE(run_powershell_elevated(shell(), off_script()).ok());
  t = read();
  ASSERT_EQ(t.rules.size(), 1u);
  EXPECT_EQ(t.rules[0].name, "{keep}");
  // Two adds and one off, with one cache clear each.
  EXPECT_EQ(t.cacheClears, 3u);
}

TEST_F(StandIn, ARefusedPromptOrAFailedStatementIsNeverSuccess) {
  SKIP_UNLESS_ROOT();
  processes.set("TALVO_PS_UAC", "cancel");
  const auto cancelled = encoded(elevated_outer_script(elevated_inner_script(off_script())));
  EXPECT_EQ(cancelled.exitCode, 1);
  // The exit code is 1 here and also when Start-Process itself fails, where the runner reports
  // "failed:1". The code alone therefore cannot tell a declined prompt from a failed start, so the
  // message matters.
  EXPECT_NE(cancelled.err.find("canceled by the user"), std::string::npos);
  EXPECT_EQ(run_powershell_elevated(shell(), off_script()).error, "uac_denied");
  // Cleared so that the cases below get past the prompt and reach the cmdlet that is to fail.
  processes.unset("TALVO_PS_UAC");

  // The number tells which script failed. The first two cmdlets run in the inner script, whose 3
  // is carried out through the outer one; Start-Process belongs to the outer script, which ends
  // with 1.
  const std::pair<const char*, const char*> failures[] = {
      {"Clear-DnsClientCache", "failed:3"},
      {"Get-DnsClientNrptRule", "failed:3"},
      {"Start-Process", "failed:1"},
  };
  for (const auto& [cmdlet, error] : failures) {
    processes.set("TALVO_PS_FAIL", cmdlet);
    EXPECT_EQ(run_powershell_elevated(shell(), off_script()).error, error) << cmdlet;
  }
}

TEST_F(StandIn, TheTunnelServicesRemovalCountsWhatItMatched) {
  write({{{"{1}", {"a.test"}, {"10.0.0.1"}, "talvo"},
          {"{2}", {"b.test"}, {"10.0.0.1"}, "Talvo"},
          {"{3}", {"c.test"}, {"10.0.0.1"}, "other"}},
         0});
  const auto out = run(
      {"-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass", "-Command", kServiceRemove});
  EXPECT_EQ(out.exitCode, 0);
  // "talvo" and "Talvo" both match. The count is 2 with and without root, as it is taken from the
  // matches and not from what was removed.
  EXPECT_EQ(out.out, "2\r\n");
  if (geteuid() == 0) {
    ASSERT_EQ(read().rules.size(), 1u);
    EXPECT_EQ(read().rules[0].name, "{3}");
  } else {
    EXPECT_EQ(read().rules.size(), 3u);  // not elevated: errors, nothing removed
  }
  // When the lookup fails, $r stays an empty array. The script has no stop-on-error line, so it
  // goes on to print 0 and ends with exit code 0.
  processes.set("TALVO_PS_FAIL", "Get-DnsClientNrptRule");
  const auto failed = run(
      {"-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass", "-Command", kServiceRemove});
  EXPECT_EQ(failed.exitCode, 0);
  EXPECT_EQ(failed.out, "0\r\n");
}

TEST_F(StandIn, AnythingElseFailsLoudly) {
  const std::vector<std::string> scripts = {
      "Remove-Item C:\\ -Recurse",
      "Clear-DnsClientCache",  // a statement, but not a script our programs emit
      // A zone that closes its string early with a curly quote: the rest is
      // not one of our statements.
      elevated_inner_script(
          "Add-DnsClientNrptRule -Namespace @('.a\u2019.test') -NameServers '10.1.2.3' -Comment "
          "'talvo' | Out-Null"),
      elevated_inner_script(off_script()) + "\n",
      query_script() + "; whoami",
      // The outer script without its fail-closed lines: never emitted.
      [] {
        const std::string fixed = elevated_outer_script(elevated_inner_script(off_script()));
        // Cuts out the second line alone: first points just past the first newline, and the copy
        // ends before the next one. What is left starts the process and passes on its code, but
        // lacks the lines that make errors fatal.
        const std::size_t first = fixed.find('\n') + 1;
        const std::string start = fixed.substr(first, fixed.find('\n', first) - first);
        return start + "\nexit $p.ExitCode";
      }(),
  };
  for (const auto& s : scripts) {
    const auto out = encoded(s);
    EXPECT_EQ(out.exitCode, 1) << s;
    EXPECT_NE(out.err.find("unsupported script"), std::string::npos) << s;
  }
  // None of the scripts got as far as changing the rules or clearing the cache.
  EXPECT_EQ(read(), platform::NrptTable{});

  const std::vector<std::vector<std::string>> bad_lines = {
      {"-NoProfile", "-File", "x.ps1"}, {"-EncodedCommand", "QQA"},  // not padded Base64
      {"-EncodedCommand", "QQ=="},                                   // an odd number of bytes
      {"-Command", "a", "b"},           {"-NoProfile"},
  };
  // A malformed command line ends with 64, which keeps it apart from the 1 of an unsupported
  // script.
  for (const auto& args : bad_lines) EXPECT_EQ(run(args).exitCode, 64) << args[0];
}

TEST(StandInQuoting, CurlyQuotesOpenCloseAndEscapeLikeApostrophes) {
  // A doubled quote of any kind stands for itself inside a string.
  const auto parsed = powershell::parse_script(
      "Get-DnsClientNrptRule | Where-Object { $_.Comment -eq \u2018ta\u2019\u2019lvo\u201B "
      "} | Select-Object -First 1 | ForEach-Object { ($_.NameServers -join ',') + '|' + "
      "@($_.Namespace).Count }");
  // The parser's result is a variant whose good case is a Script, itself a variant over the kinds
  // of script, so two steps lead to the query.
  const auto* script = std::get_if<powershell::Script>(&parsed);
  ASSERT_NE(script, nullptr);
  const auto* q = std::get_if<powershell::Query>(script);
  ASSERT_NE(q, nullptr);
  // The string opens with one kind of curly quote and closes with another, so the kinds need not
  // match. The doubled quote inside yields one character, kept curly and not turned into an
  // apostrophe.
  EXPECT_EQ(q->tag, "ta\u2019lvo");
}

// Backslashes are literal unless a quote follows them. Before a quote each pair gives one
// backslash, and an odd one left over makes the quote literal: three and a quote give \", while
// two and a quote give one backslash and close the string. An empty pair of quotes still counts as
// an argument.
TEST(StandInQuoting, WindowsArgumentSplitting) {
  const std::pair<const char*, std::vector<std::string>> cases[] = {
      {R"(run --pipe "\\.\pipe\talvo-tunnel-0a" --parent 42)",
       {"run", "--pipe", R"(\\.\pipe\talvo-tunnel-0a)", "--parent", "42"}},
      {R"("a b" c)", {"a b", "c"}},
      {R"(a\\\"b)", {R"(a\"b)"}},
      {R"("a\\" b)", {R"(a\)", "b"}},
      {R"("say ""hi""")", {R"(say "hi")"}},
      {"  x\t\ty  ", {"x", "y"}},
      {R"("")", {""}},
  };
  for (const auto& [line, args] : cases) {
    EXPECT_EQ(powershell::split_windows_arguments(line), args) << line;
  }
}

TEST_F(StandIn, LaunchStartsTheProgramDetachedWithTheUsersSid) {
  SKIP_UNLESS_ROOT();
  // The apostrophe and the space test the quoting: ps_quote must keep the apostrophe from ending
  // the script's string.
  const auto program = dir.path() / "it's service";
  const auto record = dir.path() / "args.txt";
  {
    // The stream closes at the end of this block, before the launch, because Linux refuses to
    // execute a file that is still open for writing. The program writes its arguments to a
    // temporary name and then renames it, so the polling loop cannot read half a list.
    std::ofstream s(program);
    s << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" << record.string()
      << ".tmp'\nmv '" << record.string() << ".tmp' '" << record.string() << "'\n";
  }
  std::filesystem::permissions(program, std::filesystem::perms::owner_all);
  processes.set("TALVO_PS_SID", "S-1-22-1-1000");
  const std::string script =
      "$ErrorActionPreference = 'Stop'\n"
      "$sid = [Security.Principal.WindowsIdentity]::GetCurrent().User.Value\n"
      "$a = 'run --pipe \"\\\\.\\pipe\\talvo-tunnel-00ff\" --parent 77 --sid \"' + $sid + '\" "
      "--log \"/tmp/a b.log\"'\n"
      "Start-Process -FilePath '" +
      ps_quote(program.string()) + "' -Verb RunAs -WindowStyle Hidden -ArgumentList $a | Out-Null";
  const auto r = run_powershell(shell(), script);
  ASSERT_TRUE(r.ok()) << *r.error;
  // Started, not waited for: wait for what it writes.
  std::string got;
  // Up to 500 tries with 10 ms between them, so about 5 s before the comparison below fails on an
  // empty text.
  for (int i = 0; i < 500 && got.empty(); ++i) {
    std::ifstream in(record);
    got.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (got.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(got,
            "run\n--pipe\n\\\\.\\pipe\\talvo-tunnel-00ff\n--parent\n77\n--sid\nS-1-22-1-1000\n--"
            "log\n/tmp/a "
            "b.log\n");

  processes.set("TALVO_PS_UAC", "cancel");
  EXPECT_EQ(run_powershell(shell(), script).error, "uac_denied");
  processes.unset("TALVO_PS_UAC");
  // Keeps the script up to the program's path and puts one there that does not exist. With the
  // prompt allowed again, the error must come from the start itself.
  const std::string missing = script.substr(0, script.find("-FilePath '")) +
                              "-FilePath '/no/such' -Verb RunAs -WindowStyle Hidden "
                              "-ArgumentList $a | Out-Null";
  EXPECT_EQ(run_powershell(shell(), missing).error, "failed:1");
}

}  // namespace
}  // namespace talvo::dns::testing
