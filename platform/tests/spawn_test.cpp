/*
 * Runs small programs with runCapture() and checks their output, and above all what a child
 * inherits: signal handling, descriptors and environment. The child reports on itself, through
 * /proc/self or env, so the checks see the state after exec. The tests change this process too, by
 * initProcess(), setenv() and setForOwnUse(), and do not undo it.
 */
#include "platform/spawn.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "platform/process_setup.h"
#include "platform/session_env.h"

namespace talvo::platform {
namespace {

TEST(Spawn, CapturesOutputAndExitCode) {
  auto r = runCapture({"/bin/sh", "-c", "cat; echo err >&2; exit 3"}, "hello\n");
  ASSERT_TRUE(r.ok()) << r.error().text;
  EXPECT_EQ(r->out, "hello\n");
  EXPECT_EQ(r->err, "err\n");
  EXPECT_EQ(r->exitCode, 3);
}

TEST(Spawn, ChildHasSigpipeAtDefaultAndNoneOfOurDescriptors) {
  // An ignored signal stays ignored across exec, so without a reset in the child SIGPIPE would be
  // ignored there too.
  initProcess();  // as both programs do: SIGPIPE ignored here
  int base = open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(base, 0);
  // Gives the lowest free descriptor from 300 up, well clear of the low numbers that the shell and
  // ls use themselves.
  int ours = fcntl(base, F_DUPFD_CLOEXEC, 300);  // how we open everything
  int control = fcntl(base, F_DUPFD, 310);       // without close-on-exec
  ASSERT_GE(ours, 300);
  ASSERT_GE(control, 310);
  // grep and ls each show their own state, which they have inherited through the shell.
  auto r = runCapture({"/bin/sh", "-c", "grep SigIgn /proc/self/status; ls /proc/self/fd"});
  close(base);
  close(ours);
  close(control);
  ASSERT_TRUE(r.ok());
  const std::string& out = r->out;
  auto colon = out.find(':');
  // The mask is the hexadecimal number after "SigIgn:"; stoul() skips the tab and stops at the
  // line end.
  unsigned long mask = std::stoul(out.substr(colon + 1), nullptr, 16);
  // Signal n is bit n - 1: SIGPIPE is 13 on Linux, so the bit is 0x1000.
  EXPECT_EQ(mask & (1ul << (SIGPIPE - 1)), 0u);
  auto listed = [&](int fd) {
    // ls prints one name a line here, and the line ends on both sides keep 300 from matching
    // inside a longer number.
    return out.find("\n" + std::to_string(fd) + "\n") != std::string::npos;
  };
  EXPECT_FALSE(listed(ours)) << out;
  EXPECT_TRUE(listed(control)) << out;  // the check itself can see a leak
}

TEST(Spawn, AMissingProgramIsAnError) {
  auto r = runCapture({"/nonexistent/program"});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code, Errc::NotFound);
  EXPECT_EQ(r.error().sys, ENOENT);
  EXPECT_NE(r.error().text.find("/nonexistent/program"), std::string::npos);
}

// A switch set for our own libraries stays in our environment and reaches no
// child; a value the session set itself is neither replaced nor withheld.
// A caller's own environment for a child is given as it stands.
TEST(Spawn, ChildrenGetTheSessionsEnvironmentWithoutOurOwnSwitches) {
  ASSERT_EQ(setenv("TALVO_TEST_SESSION_SWITCH", "from-session", 1), 0);
  // False because the session already has a value, which stays.
  EXPECT_FALSE(setForOwnUse("TALVO_TEST_SESSION_SWITCH", "ours"));
  EXPECT_TRUE(setForOwnUse("TALVO_TEST_OWN_SWITCH", "1"));
  EXPECT_STREQ(std::getenv("TALVO_TEST_OWN_SWITCH"), "1");
  EXPECT_STREQ(std::getenv("TALVO_TEST_SESSION_SWITCH"), "from-session");
  // Set after the switches, yet expected in the child: what is passed on is the environment as it
  // is when the child starts.
  ASSERT_EQ(setenv("TALVO_TEST_LATER", "later", 1), 0);

  struct Case {
    const char* what;
    // Without a value the child gets our environment less our own switches; a given list replaces
    // it whole, even where it names one of them.
    std::optional<std::vector<std::string>> env;
    std::vector<std::string> present;
    std::vector<std::string> absent;
  };
  const Case cases[] = {
      {"ours",
       std::nullopt,
       {"TALVO_TEST_SESSION_SWITCH=from-session", "TALVO_TEST_LATER=later"},
       {"TALVO_TEST_OWN_SWITCH="}},
      {"the caller's",
       std::vector<std::string>{"TALVO_TEST_OWN_SWITCH=given"},
       {"TALVO_TEST_OWN_SWITCH=given"},
       {"TALVO_TEST_SESSION_SWITCH=", "TALVO_TEST_LATER="}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = runCapture({"/usr/bin/env"}, {}, c.env);
    ASSERT_TRUE(r.ok()) << r.error().text;
    // The added line end lets the first entry be matched as a whole line like the rest.
    const std::string out = "\n" + r->out;
    for (const auto& entry : c.present)
      EXPECT_NE(out.find("\n" + entry + "\n"), std::string::npos) << entry;
    for (const auto& name : c.absent) EXPECT_EQ(out.find("\n" + name), std::string::npos) << name;
  }
  // The refused name is not listed; otherwise the session's value would be withheld from children.
  EXPECT_EQ(ownUseNames(), std::vector<std::string>{"TALVO_TEST_OWN_SWITCH"});
}

}  // namespace
}  // namespace talvo::platform
