/*
 * Holds the real process watcher and its fake to one shared set of checks, so that code tested
 * with the fake can expect the same behaviour from the system. Each caller passes a function that
 * starts a process and returns its pid with a way to end it. Further tests cover a pid that is
 * gone, descriptors across exec, and the fake's planned failures and call record.
 */
#include "platform/process_watch.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <thread>

#include "platform/testing/fake_process_watch.h"

namespace talvo::platform {
namespace {

using namespace std::chrono_literals;

// A process to watch, and the way to make it end (returning once it has).
struct Subject {
  pid_t pid = -1;
  std::function<void()> end;
};

// What the real watcher and the fake must both do.
void exercise(ProcessWatcher& watcher, const std::function<Subject()>& start) {
  {
    Subject s = start();
    auto w = watcher.watch(s.pid);
    ASSERT_TRUE(w) << w.error().text;
    // False means the time ran out or the watch was cancelled; true means the process ended.
    EXPECT_FALSE((*w)->wait(50ms)) << "still running";
    std::thread ender([&] {
      std::this_thread::sleep_for(50ms);
      s.end();
    });
    EXPECT_TRUE((*w)->wait(30s));
    ender.join();
    EXPECT_TRUE((*w)->wait(0ms)) << "an ended process stays ended";
  }
  {
    Subject s = start();
    auto w = watcher.watch(s.pid);
    ASSERT_TRUE(w) << w.error().text;
    std::thread canceller([&] {
      std::this_thread::sleep_for(50ms);
      (*w)->cancel();
    });
    const auto t0 = std::chrono::steady_clock::now();
    // The process is still running, so only the cancel can end this early; the 30s bound below
    // tells it from a full 60s wait.
    EXPECT_FALSE((*w)->wait(60s));
    canceller.join();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 30s) << "cancel ended the wait";
    EXPECT_FALSE((*w)->wait(10s)) << "a cancelled watch does not wait again";
    // Returns only once the process has ended, so the next wait has its answer ready.
    s.end();
    EXPECT_TRUE((*w)->wait(10s)) << "but still tells that the process ended";
  }
  EXPECT_EQ(watcher.watch(0).error().code, Errc::Invalid);
  EXPECT_EQ(watcher.watch(-1).error().code, Errc::Invalid);
}

// A child that lives until its pipe closes; reaped when the test ends.
class Children {
 public:
  Subject start() {
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    pid_t pid = fork();
    if (pid == 0) {
      // The child must drop its own copy of the write end, or its read would never see the end of
      // the pipe.
      close(fds[1]);
      char c;
      while (read(fds[0], &c, 1) > 0) {
      }
      _exit(0);
    }
    close(fds[0]);
    pids_.push_back(pid);
    int w = fds[1];
    // Returns once the child has ended (it is reaped later).
    return {pid, [w, pid] {
              close(w);
              siginfo_t info{};
              // WNOWAIT leaves the child unreaped, so its pid cannot be reused while a watch still
              // refers to it.
              waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT);
            }};
  }
  ~Children() {
    // Blocks until each child exits, so end() must have been called for every subject by now.
    for (pid_t p : pids_) waitpid(p, nullptr, 0);
  }

 private:
  std::vector<pid_t> pids_;
};

TEST(ProcessWatch, WaitsForTheEndOrACancel) {
  Children children;
  exercise(systemProcessWatcher(), [&] { return children.start(); });
}

TEST(ProcessWatch, AProcessThatIsGoneIsNotFound) {
  pid_t pid = fork();
  if (pid == 0) _exit(0);
  // Reaping removes the last trace of the process; until then the pid would still exist.
  ASSERT_EQ(waitpid(pid, nullptr, 0), pid);
  auto w = systemProcessWatcher().watch(pid);
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().code, Errc::NotFound);
  EXPECT_EQ(w.error().sys, ESRCH);
}

TEST(ProcessWatch, ADescriptorOfTheWatchIsNotInherited) {
  Children children;
  Subject s = children.start();
  auto w = systemProcessWatcher().watch(s.pid);
  ASSERT_TRUE(w);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t probe = fork();
  if (probe == 0) {
    dup2(fds[1], 1);
    // ls inherits whatever survived the exec and lists its own descriptors; grep prints the count.
    // If exec fails, the output is empty and does not equal "0\n".
    execl("/bin/sh", "sh", "-c", "ls -l /proc/self/fd | grep -c anon_inode", nullptr);
    _exit(127);
  }
  // With this copy left open, the read loop below would never reach the end.
  close(fds[1]);
  std::string out;
  char buf[256];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, n);
  close(fds[0]);
  waitpid(probe, nullptr, 0);
  EXPECT_EQ(out, "0\n") << "the pidfd and the eventfd are close-on-exec";
  s.end();
}

TEST(FakeProcessWatch, WaitsForTheEndOrACancel) {
  testing::FakeProcessWatcher fake;
  pid_t next = 5000;
  exercise(fake, [&] {
    // Each call takes a new pid, so the second round does not meet the ended process of the first.
    pid_t pid = next++;
    fake.start(pid);
    return Subject{pid, [&fake, pid] { fake.end(pid); }};
  });
}

TEST(FakeProcessWatch, PlannedFailuresAndTheRecord) {
  testing::FakeProcessWatcher fake;
  fake.start(42);
  EXPECT_EQ(fake.watch(43).error().code, Errc::NotFound) << "no such process";
  fake.faults.failOn("watch", Error::make(Errc::Denied, "not allowed"));
  EXPECT_EQ(fake.watch(42).error().code, Errc::Denied);
  // The planned failure is used up by one call, so the same watch now succeeds.
  EXPECT_TRUE(fake.watch(42));
  // Failed calls are recorded too, in order.
  EXPECT_EQ(fake.faults.calls(), (std::vector<std::string>{"watch 43", "watch 42", "watch 42"}));
}

}  // namespace
}  // namespace talvo::platform
