/*
 * Checks two ways to learn which user is behind a process: pkexecCaller reads the PKEXEC_UID
 * variable, and processRealUid looks up a process id. The first test changes the variable in its
 * own environment and restores it; the second asks about processes it forks.
 */
#include "platform/elevation.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace talvo::platform {
namespace {

// PKEXEC_UID as pkexec sets it, and what else could stand there.
TEST(Elevation, PkexecCallerIsTheUidPkexecSet) {
  const char* saved = std::getenv("PKEXEC_UID");
  // Copied, because the pointer from getenv may not survive the changes to the variable that
  // follow.
  const std::optional<std::string> keep = saved ? std::optional<std::string>(saved) : std::nullopt;
  unsetenv("PKEXEC_UID");
  EXPECT_FALSE(pkexecCaller().has_value()) << "run directly";
  // A set but unusable value still gives a caller, only without a uid. 4294967295 is uid_t's -1,
  // which stands for no user, so 4294967294 is the largest accepted.
  struct Case {
    const char* value;
    std::optional<uid_t> uid;
  } cases[] = {
      {"1000", 1000u},
      {"0", 0u},
      {"4294967294", 4294967294u},
      {"", std::nullopt},
      {"abc", std::nullopt},
      {"-1", std::nullopt},
      {"+5", std::nullopt},
      {" 5", std::nullopt},
      {"5 ", std::nullopt},
      {"4294967295", std::nullopt},
      {"99999999999", std::nullopt},
  };
  for (const auto& c : cases) {
    setenv("PKEXEC_UID", c.value, 1);
    auto caller = pkexecCaller();
    ASSERT_TRUE(caller.has_value()) << c.value;
    EXPECT_EQ(caller->uid, c.uid) << "'" << c.value << "'";
  }
  if (keep) {
    setenv("PKEXEC_UID", keep->c_str(), 1);
  } else {
    unsetenv("PKEXEC_UID");
  }
}

TEST(Elevation, ProcessRealUid) {
  EXPECT_EQ(processRealUid(getpid()), getuid());
  EXPECT_EQ(processRealUid(0), std::nullopt);
  EXPECT_EQ(processRealUid(-1), std::nullopt);
  // A process that has gone.
  const pid_t child = fork();
  if (child == 0) _exit(0);
  int status = 0;
  // Until it is waited for, an exited child still has its entry in the process table.
  waitpid(child, &status, 0);
  EXPECT_EQ(processRealUid(child), std::nullopt);
  if (getuid() == 0) {
    // Of another user: the real uid, whatever the effective one is.
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const pid_t other = fork();
    if (other == 0) {
      close(fds[0]);
      // Sets the real uid to 4242 and leaves the effective and saved ones at 0, so the two can be
      // told apart.
      if (setresuid(4242, 0, 0) != 0) _exit(1);
      char c = 'x';
      // Tells the parent that the uid has changed; without it the parent might look too early.
      if (write(fds[1], &c, 1) != 1) _exit(1);
      pause();
      _exit(0);
    }
    close(fds[1]);
    char c = 0;
    ASSERT_EQ(read(fds[0], &c, 1), 1);
    close(fds[0]);
    EXPECT_EQ(processRealUid(other), 4242u);
    kill(other, SIGKILL);
    waitpid(other, &status, 0);
  }
}

}  // namespace
}  // namespace talvo::platform
