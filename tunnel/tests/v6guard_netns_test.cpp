// The guard in front of a real TUN device, in a network namespace of the
// test's own: the kernel's own stack takes its answers (so their checksums
// and addresses are right), applications see a refusal at once, and IPv4
// still comes through the guard's batched reads. Needs root.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/tests/netns.h"
#include "platform/unique_fd.h"
#include "tunnel/engine/tun_linux.h"
#include "tunnel/v6guard.h"

namespace tunnel {
namespace {

using talvo::engine::LinuxTun;
using talvo::engine::Status;
using talvo::platform::UniqueFd;
using talvo::platform::testing::Netns;

sockaddr_in6 v6(const char* addr, std::uint16_t port) {
  sockaddr_in6 s{};
  s.sin6_family = AF_INET6;
  s.sin6_port = htons(port);
  inet_pton(AF_INET6, addr, &s.sin6_addr);
  return s;
}

TEST(V6GuardNetns, TheKernelTakesTheAnswersAndIpv4PassesThrough) {
  if (access("/dev/net/tun", R_OK | W_OK) != 0) GTEST_SKIP() << "no /dev/net/tun";
  Netns ns;
  if (!ns.skip.empty()) GTEST_SKIP() << ns.skip;
  const std::string name = "t6g" + std::to_string(getpid() % 100000);
  ns.run([&] {
    std::unique_ptr<LinuxTun> tun;
    Status s = LinuxTun::Create(name, 1420, &tun);
    ASSERT_TRUE(s.ok()) << s.message();
    v6guard guard(std::move(tun));
    ASSERT_TRUE(ns.ip({"link", "set", "lo", "up"}));
    ASSERT_TRUE(ns.ip({"link", "set", name, "up"}));
    ASSERT_TRUE(ns.ip({"addr", "add", "10.66.0.1/24", "dev", name}));
    ASSERT_TRUE(ns.ip({"-6", "addr", "add", "2001:db8:66::1/64", "dev", name, "nodad"}));
    ASSERT_TRUE(ns.ip({"-6", "route", "add", "2001:db8:99::/64", "dev", name}));

    // The engine's side: batched reads through the guard.
    std::mutex mu;
    std::vector<std::vector<std::uint8_t>> seen;
    std::thread reader([&] {
      const int batch = guard.BatchSize();
      std::vector<std::vector<std::uint8_t>> store(static_cast<std::size_t>(batch),
                                                   std::vector<std::uint8_t>(65536 + 32));
      std::vector<std::span<std::uint8_t>> bufs(store.begin(), store.end());
      std::vector<std::size_t> sizes(static_cast<std::size_t>(batch));
      for (;;) {
        int n = 0;
        if (!guard.Read(bufs, sizes, 32, &n).ok()) return;
        std::lock_guard lock(mu);
        for (int i = 0; i < n; ++i) {
          auto at = store[static_cast<std::size_t>(i)].begin() + 32;
          seen.emplace_back(at, at + static_cast<long>(sizes[static_cast<std::size_t>(i)]));
        }
      }
    });
    // However the body ends, the reader stops before the guard goes.
    struct Stop {
      v6guard& g;
      std::thread& t;
      ~Stop() {
        g.Close();
        if (t.joinable()) t.join();
      }
    } stop{guard, reader};

    // TCP over IPv6: refused at once by the guard's reset.
    {
      UniqueFd fd(socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
      timeval tv{5, 0};
      setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
      auto to = v6("2001:db8:99::5", 443);
      EXPECT_NE(connect(fd.get(), reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
      EXPECT_EQ(errno, ECONNREFUSED);
    }
    // UDP over IPv6: the ICMPv6 "administratively prohibited" shows as
    // EACCES on the connected socket.
    {
      UniqueFd fd(socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0));
      auto to = v6("2001:db8:99::5", 53);
      ASSERT_EQ(connect(fd.get(), reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
      int on = 1;
      setsockopt(fd.get(), SOL_IPV6, IPV6_RECVERR, &on, sizeof on);
      ASSERT_EQ(send(fd.get(), "q", 1, 0), 1);
      pollfd p{fd.get(), POLLIN | POLLERR, 0};
      ASSERT_EQ(poll(&p, 1, 5000), 1);
      char buf[8];
      EXPECT_LT(recv(fd.get(), buf, sizeof buf, 0), 0);
      EXPECT_EQ(errno, EACCES);
    }
    EXPECT_GE(guard.Rejected(), 2u);

    // IPv4 comes through the guard to the engine.
    {
      UniqueFd fd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_port = htons(9999);
      inet_pton(AF_INET, "10.66.0.9", &to.sin_addr);
      ASSERT_EQ(sendto(fd.get(), "ipv4!", 5, 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 5);
    }
    bool got4 = false;
    for (int i = 0; i < 250 && !got4; ++i) {
      {
        std::lock_guard lock(mu);
        for (const auto& p : seen) {
          ASSERT_FALSE(!p.empty() && (p[0] >> 4) == 6) << "an IPv6 packet passed the guard";
          if (p.size() == 33 && (p[0] >> 4) == 4 && std::equal(p.end() - 5, p.end(), "ipv4!"))
            got4 = true;
        }
      }
      if (!got4) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(got4);
  });
}

}  // namespace
}  // namespace tunnel
