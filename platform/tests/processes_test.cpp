/*
 * Runs real programs through systemProcesses() and checks what comes back: both output streams,
 * the exit code or signal, and an error when nothing could start. Programs started with launch()
 * are followed through their /proc entry, since launch() gives back only a pid. The last test
 * needs no child: it drives the fake, whose handler makes the answers and whose fault list can
 * make a chosen call fail.
 */
#include "platform/processes.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "platform/testing/fake_processes.h"

namespace talvo::platform {
namespace {

TEST(Processes, LargeInputAndBothOutputsDoNotStall) {
  // 4 MiB through cat while the shell also fills standard error: a runner
  // that wrote all input before reading, or read one stream at a time,
  // would block on a full pipe.
  std::string input(4 << 20, 'x');
  for (std::size_t i = 0; i < input.size(); i += 4096) input[i] = '\n';
  // The shell sends 1 MiB to standard error before cat reads any input, so the runner has to drain
  // that stream while its own writes are held up.
  auto r = systemProcesses().run(
      {"/bin/sh", "-c", "head -c 1048576 /dev/zero | tr '\\0' e >&2; cat; exit 7"}, input);
  ASSERT_TRUE(r.ok()) << r.error().text;
  EXPECT_EQ(r->exitCode, 7);
  EXPECT_EQ(r->out, input);
  EXPECT_EQ(r->err.size(), 1u << 20);
}

TEST(Processes, WorkingFolderEnvironmentAndSignals) {
  auto dir = std::filesystem::temp_directory_path();
  // pwd, echo and kill are built into the shell, so the child needs no PATH though its environment
  // holds ONLY alone. $$ is the shell's own pid.
  auto r = systemProcesses().run({"/bin/sh", "-c", "pwd; echo \"$ONLY\"; kill -TERM $$"}, "",
                                 {std::vector<std::string>{"ONLY=this"}, dir.string()});
  ASSERT_TRUE(r.ok());
  // The temporary folder may be reached through a link; without PWD the shell prints the resolved
  // path, hence canonical().
  EXPECT_EQ(r->out, std::filesystem::canonical(dir).string() + "\nthis\n");
  EXPECT_EQ(r->exitCode, -1);
  EXPECT_EQ(r->signal, SIGTERM);
}

TEST(Processes, AProgramThatCannotStartIsAnError) {
  auto r = systemProcesses().run({"/nonexistent/program"}, "");
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().text.find("/nonexistent/program"), std::string::npos);
  // A bare name is not looked up in PATH.
  EXPECT_FALSE(systemProcesses().run({"sh", "-c", "true"}, "").ok());
}

TEST(Processes, ALaunchedProgramIsReapedWhenItEnds) {
  auto pid = systemProcesses().launch({"/bin/sh", "-c", "exit 0"});
  ASSERT_TRUE(pid.ok());
  // Once reaped, the pid's /proc entry goes; a zombie would keep it.
  auto proc = std::filesystem::path("/proc") / std::to_string(*pid);
  // Waits at most 500 x 10 ms = 5 s. The test never waits for the child itself, so the entry goes
  // only if the platform code reaps it.
  for (int i = 0; i < 500 && std::filesystem::exists(proc); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(std::filesystem::exists(proc));
}

TEST(Processes, KillReachesALaunchedProgram) {
  // Sleeps far longer than the 5 s wait below, so an entry that goes in time shows that the signal
  // arrived.
  auto pid = systemProcesses().launch({"/bin/sleep", "30"});
  ASSERT_TRUE(pid.ok());
  // An Error is true when something failed, so false means the signal was sent.
  EXPECT_FALSE(systemProcesses().kill(*pid, SIGKILL));
  auto proc = std::filesystem::path("/proc") / std::to_string(*pid);
  for (int i = 0; i < 500 && std::filesystem::exists(proc); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(std::filesystem::exists(proc));
  // Signal 0 delivers nothing and only asks whether the pid exists.
  EXPECT_EQ(systemProcesses().kill(*pid, 0).code, Errc::NotFound);
}

TEST(FakeProcesses, AnswersRecordsAndFailsOnDemand) {
  testing::FakeProcesses fake;
  fake.handler = [](const testing::FakeProcesses::Call& c) {
    return ProcessOutput{c.input == "in" ? 0 : 1, 0, "out:" + c.argv.back(), ""};
  };
  // The 2 picks the second call: "a" gets its answer, "b" fails, and "c" reaches the handler
  // again, where the input "other" gives exit code 1.
  fake.faults.failOn("run", Error::make(Errc::System, "cannot start"), 2);
  auto first = fake.run({"/p", "a"}, "in");
  auto second = fake.run({"/p", "b"}, "in");
  auto third = fake.run({"/p", "c"}, "other");
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first->out, "out:a");
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().text, "cannot start");
  ASSERT_TRUE(third.ok());
  EXPECT_EQ(third->exitCode, 1);
  // A call failed by a fault is missing from runs() but still counted and logged by faults: two
  // runs, three counts.
  ASSERT_EQ(fake.runs().size(), 2u);
  EXPECT_EQ(fake.faults.count("run"), 3);
  EXPECT_EQ(fake.faults.calls()[1], "run /p");
}

}  // namespace
}  // namespace talvo::platform
