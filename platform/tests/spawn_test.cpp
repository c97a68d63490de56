#include "platform/spawn.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include "platform/process_setup.h"

namespace talvo::platform {
namespace {

TEST(Spawn, CapturesOutputAndExitCode) {
  auto r = run_capture({"/bin/sh", "-c", "cat; echo err >&2; exit 3"}, "hello\n");
  ASSERT_EQ(r.index(), 0u) << std::get<1>(r);
  const auto& res = std::get<0>(r);
  EXPECT_EQ(res.out, "hello\n");
  EXPECT_EQ(res.err, "err\n");
  EXPECT_EQ(res.exit_code, 3);
}

TEST(Spawn, ChildHasSigpipeAtDefaultAndNoneOfOurDescriptors) {
  init_process();  // as both programs do: SIGPIPE ignored here
  int base = open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(base, 0);
  int ours = fcntl(base, F_DUPFD_CLOEXEC, 300);  // how we open everything
  int control = fcntl(base, F_DUPFD, 310);       // without close-on-exec
  ASSERT_GE(ours, 300);
  ASSERT_GE(control, 310);
  auto r = run_capture({"/bin/sh", "-c", "grep SigIgn /proc/self/status; ls /proc/self/fd"});
  close(base);
  close(ours);
  close(control);
  ASSERT_EQ(r.index(), 0u);
  const std::string& out = std::get<0>(r).out;
  auto colon = out.find(':');
  unsigned long mask = std::stoul(out.substr(colon + 1), nullptr, 16);
  EXPECT_EQ(mask & (1ul << (SIGPIPE - 1)), 0u);
  auto listed = [&](int fd) {
    return out.find("\n" + std::to_string(fd) + "\n") != std::string::npos;
  };
  EXPECT_FALSE(listed(ours)) << out;
  EXPECT_TRUE(listed(control)) << out;  // the check itself can see a leak
}

TEST(Spawn, AMissingProgramIsAnError) {
  auto r = run_capture({"/nonexistent/program"});
  ASSERT_EQ(r.index(), 1u);
  EXPECT_NE(std::get<1>(r).find("/nonexistent/program"), std::string::npos);
}

}  // namespace
}  // namespace talvo::platform
