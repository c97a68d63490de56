/*
 * Checks which name computerName picks: the pretty name of a machine-info file, then the hostname
 * file, then the kernel's name. The first test hands it files and a callback of its own; the
 * second calls it without arguments in a child process with a private host name and /etc, and
 * collects the answers over a pipe.
 */
#include "platform/computer_name.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "platform/testing/temp_dir.h"

namespace talvo::platform {
namespace {

using testing::TempDir;

TEST(ComputerName, PrettyThenStaticThenKernel) {
  TempDir dir{"talvo-name"};
  const std::string info = (dir.path() / "machine-info").string();
  const std::string host = (dir.path() / "hostname").string();
  // nullopt for a source means its file is not written, or the kernel gives nothing. An empty
  // PRETTY_HOSTNAME falls through to the next source, and an empty kernel name counts as none.
  // Spaces around "desk-2" in the hostname file are dropped, while those inside the quotes of "
  // spaced  " are kept.
  struct Case {
    std::optional<std::string> machineInfo, hostname, kernel, name;
  } cases[] = {
      {"PRETTY_HOSTNAME=\"Ali's Gaming Rig\"\nCHASSIS=desktop\n", "ali-rig\n", "k",
       "Ali's Gaming Rig"},
      {"PRETTY_HOSTNAME='\xd8\xb1\xd8\xa7\xdb\x8c\xd8\xa7\xd9\x86\xd9\x87 \"1\"'\n", "x\n", "k",
       "\xd8\xb1\xd8\xa7\xdb\x8c\xd8\xa7\xd9\x86\xd9\x87 \"1\""},
      {"PRETTY_HOSTNAME=\"a \\\"b\\\" \\\\ \\$c\"\r\n", "x\n", "k", "a \"b\" \\ $c"},
      {"PRETTY_HOSTNAME=Plain\\ Name\n", "x\n", "k", "Plain Name"},
      {"PRETTY_HOSTNAME=\"  spaced  \"\n", "x\n", "k", "  spaced  "},
      {"PRETTY_HOSTNAME=first\nPRETTY_HOSTNAME=second\n", "x\n", "k", "second"},
      {"PRETTY_HOSTNAME=\nICON_NAME=computer\n", "desk-1\n", "k", "desk-1"},
      {"ICON_NAME=computer\n", "# set by the installer\n\n  desk-2  \n", "k", "desk-2"},
      {std::nullopt, "desk-3", "k", "desk-3"},
      {std::nullopt, "\n# nothing\n", "kernel-name", "kernel-name"},
      {std::nullopt, std::nullopt, "kernel-name", "kernel-name"},
      {std::nullopt, std::nullopt, "", std::nullopt},
      {std::nullopt, std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    // The cases share both paths, so a file left by the last case would answer for one that has
    // none.
    std::filesystem::remove(info);
    std::filesystem::remove(host);
    if (c.machineInfo) std::ofstream(info) << *c.machineInfo;
    if (c.hostname) std::ofstream(host) << *c.hostname;
    ComputerNameSources s{info, host, [&] { return c.kernel; }};
    EXPECT_EQ(computerName(s), c.name) << c.machineInfo.value_or("(none)");
  }
}

// The machine's own sources, in namespaces of the test's own: a host name
// of its UTS namespace, and an /etc of its mount namespace's (a fresh
// tmpfs), into which the two files are written one after the other.
TEST(ComputerName, TheMachinesHostName) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for namespaces of its own";
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // unshare acts on the calling process; done in a child, it leaves the later tests their own /etc
  // and host name.
  pid_t child = fork();
  if (child == 0) {
    close(fds[0]);
    auto say = [&](const std::string& s) {
      std::string line = s + "\n";
      (void)!write(fds[1], line.data(), line.size());
    };
    // The root is made private before the tmpfs is mounted: with shared propagation the mount
    // would also appear over the machine's /etc. The chain stops at the first failure, so errno is
    // that step's.
    if (unshare(CLONE_NEWUTS | CLONE_NEWNS) != 0 ||
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        sethostname("kernel-rig", 10) != 0 ||
        mount("tmpfs", "/etc", "tmpfs", 0, "mode=0755") != 0) {
      say(std::string("setup failed: ") + strerror(errno));
      _exit(1);
    }
    say(computerName().value_or("(none)"));
    std::ofstream("/etc/hostname") << "static-rig\n";
    say(computerName().value_or("(none)"));
    std::ofstream("/etc/machine-info") << "PRETTY_HOSTNAME=\"Pretty Rig\"\n";
    say(computerName().value_or("(none)"));
    // _exit keeps the child from running the test program's exit handlers or going on with its
    // remaining tests.
    _exit(0);
  }
  // While the parent held this end open, the read loop below would never see the end of the pipe.
  close(fds[1]);
  std::string out;
  char buf[256];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
  EXPECT_EQ(out, "kernel-rig\nstatic-rig\nPretty Rig\n");
}

}  // namespace
}  // namespace talvo::platform
