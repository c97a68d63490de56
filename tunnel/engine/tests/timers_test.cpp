#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstring>

#include "tunnel/engine/clock.h"
#include "tunnel/engine/messages.h"
#include "tunnel/engine/tests/engine_fixture.h"

namespace talvo::engine::testing {
namespace {

using namespace std::chrono_literals;

// Two devices on a fake clock: the timers run only when the test says so,
// while packets still move on the devices' own threads.
class Timers : public ::testing::Test {
 protected:
  void SetUp() override {
    net = std::make_shared<MemNetwork>();
    MakeKeys(&a);
    MakeKeys(&b);
    DeviceOptions opts;
    opts.clock = &clock;
    opts.timer_thread = false;
    MakeDevice(&a, *net, opts);
    MakeDevice(&b, *net, opts);
  }
  void TearDown() override {
    a.dev->Close();
    b.dev->Close();
  }

  void Configure(int keepalive = 0, bool b_up = true) {
    ASSERT_TRUE(b.dev
                    ->IpcSet("private_key=" + HexKey(b.priv) + "\nlisten_port=51820\npublic_key=" +
                             HexKey(a.pub) + "\nallowed_ip=10.77.0.2/32\n")
                    .ok());
    ASSERT_TRUE(a.dev
                    ->IpcSet("private_key=" + HexKey(a.priv) +
                             "\nlisten_port=51821\npublic_key=" + HexKey(b.pub) +
                             "\nendpoint=127.0.0.1:51820\npersistent_keepalive_interval=" +
                             std::to_string(keepalive) + "\nallowed_ip=0.0.0.0/0\n")
                    .ok());
    if (b_up) {
      ASSERT_TRUE(b.dev->Up().ok());
    }
    ASSERT_TRUE(a.dev->Up().ok());
  }

  bool PingAtoB(std::uint16_t seq) {
    const auto p = Ping("10.77.0.2", "198.51.100.7", seq);
    a.tun->Inject(p);
    auto got = b.tun->Take(3s);
    return got && *got == p;
  }

  bool PingBtoA(std::uint16_t seq) {
    const auto p = Ping("198.51.100.7", "10.77.0.2", seq);
    b.tun->Inject(p);
    auto got = a.tun->Take(3s);
    return got && *got == p;
  }

  // Datagrams sent from `port` of exactly `size` bytes with WireGuard type `type`.
  int Count(std::uint16_t port, std::size_t size, std::uint32_t type) {
    int n = 0;
    for (const auto& d : net->Log()) {
      if (d.from_port == port && d.data.size() == size && LoadLE32(d.data.data()) == type) ++n;
    }
    return n;
  }

  template <typename F>
  bool WaitFor(F&& pred) {
    for (int i = 0; i < 300; ++i) {
      if (pred()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return pred();
  }

  void Tick(std::int64_t ns) {
    clock.Advance(ns);
    a.dev->ProcessTimers();
    b.dev->ProcessTimers();
  }

  FakeClock clock;
  std::shared_ptr<MemNetwork> net;
  Node a, b;
};

TEST_F(Timers, HandshakeIsRetriedEveryRekeyTimeoutUntilTheAttemptTimeRunsOut) {
  Configure(0, /*b_up=*/false);
  a.tun->Inject(Ping("10.77.0.2", "198.51.100.7", 1));
  ASSERT_TRUE(WaitFor([&] { return Count(51821, kInitiationSize, kMsgInitiation) == 1; }));
  clock.Advance(kRekeyTimeout - 100 * kMilli);
  a.dev->ProcessTimers();
  EXPECT_EQ(Count(51821, kInitiationSize, kMsgInitiation), 1);
  // REKEY_TIMEOUT plus at most 334 ms of jitter.
  clock.Advance(100 * kMilli + kRekeyJitter);
  a.dev->ProcessTimers();
  EXPECT_EQ(Count(51821, kInitiationSize, kMsgInitiation), 2);
  for (int i = 0; i < 30; ++i) {
    clock.Advance(kRekeyTimeout + kRekeyJitter);
    a.dev->ProcessTimers();
  }
  // The first try and 18 retries make 90 s; then it gives up.
  EXPECT_EQ(Count(51821, kInitiationSize, kMsgInitiation), 1 + kMaxHandshakeAttempts);
}

TEST_F(Timers, KeepaliveAfterReceivedDataAndNoNewHandshakeWhileTheyArrive) {
  Configure();
  ASSERT_TRUE(PingAtoB(1));
  net->ClearLog();
  // b received data and sent nothing: after KEEPALIVE_TIMEOUT it sends a keepalive.
  clock.Advance(kKeepaliveTimeout - kMilli);
  b.dev->ProcessTimers();
  EXPECT_EQ(Count(51820, kTransportMinSize, kMsgTransport), 0);
  clock.Advance(kMilli);
  b.dev->ProcessTimers();
  EXPECT_EQ(Count(51820, kTransportMinSize, kMsgTransport), 1);
  // a got that keepalive, so its "sent but nothing back" timer is off.
  ASSERT_TRUE(WaitFor([&] { return a.dev->IpcGet().find("rx_bytes=124\n") != std::string::npos; }))
      << a.dev->IpcGet();
  Tick(kRekeyTimeout + kKeepaliveTimeout);
  EXPECT_EQ(Count(51821, kInitiationSize, kMsgInitiation), 0);
}

TEST_F(Timers, NewHandshakeWhenSentDataGetsNoReply) {
  Configure();
  ASSERT_TRUE(PingAtoB(1));
  ASSERT_TRUE(PingBtoA(1));
  // From now on b's packets are lost.
  net->SetTap([](const Datagram& d) { return d.from_port != 51820; });
  net->ClearLog();
  a.tun->Inject(Ping("10.77.0.2", "198.51.100.7", 2));
  ASSERT_TRUE(b.tun->Take(3s).has_value());
  clock.Advance(kKeepaliveTimeout + kRekeyTimeout - kMilli);
  a.dev->ProcessTimers();
  EXPECT_EQ(Count(51821, kInitiationSize, kMsgInitiation), 0);
  clock.Advance(kRekeyJitter + kMilli);
  a.dev->ProcessTimers();
  EXPECT_EQ(Count(51821, kInitiationSize, kMsgInitiation), 1);
}

TEST_F(Timers, RekeyAfterTimeWhileDataKeepsFlowing) {
  Configure();
  ASSERT_TRUE(PingAtoB(1));
  ASSERT_TRUE(PingBtoA(1));
  const std::string before = a.dev->IpcGet();
  clock.Advance(kRekeyAfterTime + kSecond);
  // The old keys still carry this packet, and sending on them starts a new handshake.
  ASSERT_TRUE(PingAtoB(2));
  ASSERT_TRUE(WaitFor([&] { return Count(51821, kInitiationSize, kMsgInitiation) == 2; }));
  ASSERT_TRUE(WaitFor([&] {
    return a.dev->IpcGet().find("last_handshake_time_sec=" +
                                std::to_string(clock.WallNow() / kSecond)) != std::string::npos;
  }));
  ASSERT_TRUE(PingBtoA(2));
  ASSERT_TRUE(PingAtoB(3));
}

TEST_F(Timers, KeysAreRejectedAfterRejectTimeAndPacketsWaitForTheNewHandshake) {
  Configure();
  ASSERT_TRUE(PingAtoB(1));
  ASSERT_TRUE(PingBtoA(1));
  clock.Advance(kRejectAfterTime + kSecond);
  net->ClearLog();
  // The packet is held until a new handshake completes, then delivered.
  ASSERT_TRUE(PingAtoB(2));
  EXPECT_EQ(Count(51821, kInitiationSize, kMsgInitiation), 1);
  ASSERT_TRUE(PingBtoA(2));
}

// The machine slept with the session up: the engine's clock moved on by the
// time asleep in one step, and the timers ran then or not yet (their thread
// wakes a little after the machine does). A server drops keys of that age;
// the first packet after the wake must not go out on the old keys but
// start a handshake at once.
TEST_F(Timers, KeysAgedBySleepAreRenewedByTheFirstPacketAfterIt) {
  struct Case {
    const char* what;
    std::int64_t asleep;
    bool timers_first;
  } cases[] = {
      {"ten minutes, packet first", 600 * kSecond, false},
      {"ten minutes, timers first", 600 * kSecond, true},
      {"just past the key lifetime", kRejectAfterTime + kSecond, false},
  };
  Configure();
  std::uint16_t seq = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(PingAtoB(seq));
    ASSERT_TRUE(PingBtoA(seq));
    ++seq;
    clock.Advance(c.asleep);
    net->ClearLog();
    if (c.timers_first) a.dev->ProcessTimers();
    // Delivered without the clock moving on: no wait for a keepalive or a
    // retry, only the one handshake begun after the wake.
    ASSERT_TRUE(PingAtoB(seq));
    std::vector<Datagram> sent;
    for (auto& d : net->Log()) {
      if (d.from_port == 51821) sent.push_back(d);
    }
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(LoadLE32(sent[0].data.data()), kMsgInitiation) << "sent on the old keys first";
    EXPECT_EQ(Count(51821, kInitiationSize, kMsgInitiation), 1);
    ASSERT_TRUE(PingBtoA(seq));
    ++seq;
  }
}

// The process's own clock is the one that goes on while the machine is
// suspended. A time namespace whose boot-time clock runs an hour ahead of
// its monotonic clock (as after an hour asleep) shows which one it reads.
TEST(EngineClock, CountsTheTimeTheMachineSleeps) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a time namespace";
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (unshare(CLONE_NEWTIME) != 0) _exit(77);
    const int fd = open("/proc/self/timens_offsets", O_WRONLY | O_CLOEXEC);
    const char offset[] = "boottime 3600 0\n";
    if (fd < 0 || write(fd, offset, std::strlen(offset)) < 0) _exit(77);
    close(fd);
    // The namespace holds the children made from now on.
    const pid_t inner = fork();
    if (inner < 0) _exit(3);
    if (inner == 0) {
      timespec mono{}, boot{};
      clock_gettime(CLOCK_MONOTONIC, &mono);
      const std::int64_t now = SystemClock()->Now();
      clock_gettime(CLOCK_BOOTTIME, &boot);
      const std::int64_t m = mono.tv_sec * kSecond + mono.tv_nsec;
      const std::int64_t bt = boot.tv_sec * kSecond + boot.tv_nsec;
      if (bt - m < 3600 * kSecond) _exit(77);  // the offset did not take
      // Read between the two, on the boot-time clock: an hour past the
      // monotonic one.
      _exit(now >= m + 3600 * kSecond && now <= bt ? 0 : 1);
    }
    int st = 0;
    if (waitpid(inner, &st, 0) != inner || !WIFEXITED(st)) _exit(4);
    _exit(WEXITSTATUS(st));
  }
  int st = 0;
  ASSERT_EQ(waitpid(child, &st, 0), child);
  ASSERT_TRUE(WIFEXITED(st));
  if (WEXITSTATUS(st) == 77) GTEST_SKIP() << "no time namespaces here";
  EXPECT_EQ(WEXITSTATUS(st), 0) << "the engine's clock does not count the time asleep";
}

TEST_F(Timers, PersistentKeepaliveEveryInterval) {
  Configure(25);
  ASSERT_TRUE(WaitFor([&] { return Count(51821, kTransportMinSize, kMsgTransport) >= 1; }));
  net->ClearLog();
  clock.Advance(24 * kSecond);
  a.dev->ProcessTimers();
  EXPECT_EQ(Count(51821, kTransportMinSize, kMsgTransport), 0);
  clock.Advance(kSecond);
  a.dev->ProcessTimers();
  EXPECT_EQ(Count(51821, kTransportMinSize, kMsgTransport), 1);
  clock.Advance(25 * kSecond);
  a.dev->ProcessTimers();
  EXPECT_EQ(Count(51821, kTransportMinSize, kMsgTransport), 2);
}

}  // namespace
}  // namespace talvo::engine::testing
