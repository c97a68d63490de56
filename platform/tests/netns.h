#pragma once

// A network namespace of one test's own, made with `ip netns` and removed
// when the test ends; run() executes code on a thread that has entered it,
// so that everything the platform layer does there stays inside.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/spawn.h"
#include "platform/unique_fd.h"

namespace talvo::platform::testing {

class Netns {
 public:
  Netns() {
    if (geteuid() != 0) {
      skip = "needs root to make a network namespace";
      return;
    }
    for (const char* p : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"}) {
      if (access(p, X_OK) == 0) {
        ip_ = p;
        break;
      }
    }
    if (ip_.empty()) {
      skip = "the ip tool (iproute2) is not installed";
      return;
    }
    static std::atomic<int> counter{0};
    name = "talvo-pt-" + std::to_string(getpid()) + "-" + std::to_string(counter++);
    auto made = runCapture({ip_, "netns", "add", name});
    if (!made || made->exitCode != 0) {
      skip = "ip netns add failed: " + (made ? made->err : made.error().text);
      return;
    }
    made_ = true;
  }
  ~Netns() {
    if (made_) runCapture({ip_, "netns", "del", name});
  }
  Netns(const Netns&) = delete;
  Netns& operator=(const Netns&) = delete;

  // `ip -n <name> <args>`; true when it succeeded.
  bool ip(std::vector<std::string> args) {
    args.insert(args.begin(), {ip_, "-n", name});
    auto r = runCapture(args);
    EXPECT_TRUE(r && r->exitCode == 0) << (r ? r->err : r.error().text);
    return r && r->exitCode == 0;
  }

  // Runs body on a thread inside the namespace.
  void run(const std::function<void()>& body) {
    std::thread t([&] {
      UniqueFd fd(open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC));
      ASSERT_TRUE(fd) << "open /run/netns/" << name;
      ASSERT_EQ(setns(fd.get(), CLONE_NEWNET), 0);
      body();
    });
    t.join();
  }

  std::string name;
  std::string skip;  // why there is none, when there is none

 private:
  std::string ip_;
  bool made_ = false;
};

}  // namespace talvo::platform::testing
