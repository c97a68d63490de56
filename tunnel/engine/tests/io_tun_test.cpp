#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "tunnel/engine/bind_batch.h"
#include "tunnel/engine/channel_tun.h"
#include "tunnel/engine/crypto.h"
#include "tunnel/engine/device.h"
#include "tunnel/engine/device_impl.h"
#include "tunnel/engine/icmp.h"
#include "tunnel/engine/tun_linux.h"

namespace talvo::engine {
namespace {

using namespace std::chrono_literals;

// A network namespace of our own, entered by one thread that lives as long
// as the object; work runs there through Run. The namespace goes away with
// its last thread and descriptor.
class Netns {
 public:
  Netns() {
    std::promise<bool> ready;
    auto f = ready.get_future();
    thread_ = std::thread([this, &ready] {
      if (unshare(CLONE_NEWNET) != 0) {
        ready.set_value(false);
        return;
      }
      fd_ = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
      ready.set_value(fd_ >= 0);
      std::unique_lock lock(mu_);
      for (;;) {
        cv_.wait(lock, [this] { return stop_ || job_; });
        if (job_) {
          auto job = std::move(job_);
          job_ = nullptr;
          lock.unlock();
          job();
          lock.lock();
          done_ = true;
          cv_.notify_all();
        }
        if (stop_) return;
      }
    });
    ok_ = f.get();
  }
  ~Netns() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
    if (fd_ >= 0) close(fd_);
  }
  bool ok() const { return ok_; }
  int fd() const { return fd_; }
  // Runs `job` on the namespace's thread and waits for it.
  void Run(std::function<void()> job) {
    std::unique_lock lock(mu_);
    done_ = false;
    job_ = std::move(job);
    cv_.notify_all();
    cv_.wait(lock, [this] { return done_; });
  }
  // Starts a thread inside the namespace.
  std::thread Spawn(std::function<void()> job) {
    int fd = fd_;
    return std::thread([fd, job = std::move(job)] {
      if (setns(fd, CLONE_NEWNET) == 0) job();
    });
  }

 private:
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::function<void()> job_;
  bool stop_ = false, done_ = false, ok_ = false;
  int fd_ = -1;
};

bool Sh(const std::string& cmd) { return std::system(cmd.c_str()) == 0; }

::testing::AssertionResult Ok(const Status& s) {
  if (s.ok()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << s.message();
}

bool InterfaceExists(const std::string& name) { return if_nametoindex(name.c_str()) != 0; }

// What a command prints, its errors included.
std::string Output(const std::string& cmd) {
  std::string out;
  FILE* p = popen((cmd + " 2>&1").c_str(), "r");
  if (!p) return "popen failed";
  char buf[4096];
  for (std::size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  pclose(p);
  return out;
}

class IoLinuxTun : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for TUN devices and network namespaces";
    if (access("/dev/net/tun", R_OK | W_OK) != 0) GTEST_SKIP() << "no /dev/net/tun";
    if (!Sh("command -v ip >/dev/null")) GTEST_SKIP() << "needs iproute2's ip";
  }
  std::string Name(const char* what) {
    return std::string(what) + std::to_string(getpid() % 100000);
  }
};

TEST_F(IoLinuxTun, NeverTakesOverADeviceThatIsThereAlready) {
  Netns ns;
  ASSERT_TRUE(ns.ok());
  const std::string name = Name("iox");
  const char* kinds[] = {"mode tun", "mode tun vnet_hdr", "mode tap"};
  ns.Run([&] {
    for (const char* kind : kinds) {
      SCOPED_TRACE(kind);
      // Someone else's persistent device, up, with an address and a route.
      ASSERT_TRUE(Sh("ip tuntap add name " + name + " " + kind +
                     " && ip addr add 10.61.0.1/24 dev " + name + " && ip link set " + name +
                     " up && ip route add 10.62.0.0/16 dev " + name));
      const std::string show = "ip -d link show dev " + name + "; ip addr show dev " + name +
                               "; ip route show table all dev " + name +
                               "; ip -6 route show table all dev " + name;
      const std::string before = Output(show);
      std::unique_ptr<LinuxTun> tun;
      Status s = LinuxTun::Create(name, 1420, &tun);
      EXPECT_FALSE(s.ok());
      EXPECT_EQ(s.message(), "tun: create " + name + ": an interface of that name exists already");
      EXPECT_EQ(tun, nullptr);
      tun.reset();
      EXPECT_EQ(Output(show), before);
      ASSERT_TRUE(Sh("ip link del " + name));
    }
  });
}

TEST_F(IoLinuxTun, CreatesNamedDeviceWithMtuEventsAndRemovesItOnClose) {
  Netns ns;
  ASSERT_TRUE(ns.ok());
  const std::string name = Name("iot");
  ns.Run([&] {
    std::unique_ptr<LinuxTun> tun;
    Status s = LinuxTun::Create(name, 1380, &tun);
    ASSERT_TRUE(s.ok()) << s.message();
    EXPECT_TRUE(tun->offloads()) << "this kernel has TUN TCP offloads";
    std::string got;
    ASSERT_TRUE(tun->Name(&got).ok());
    EXPECT_EQ(got, name);
    int mtu = 0;
    ASSERT_TRUE(tun->MTU(&mtu).ok());
    EXPECT_EQ(mtu, 1380);
    EXPECT_GE(tun->File(), 0);
    EXPECT_TRUE(InterfaceExists(name));

    // A second device of the same name is refused.
    std::unique_ptr<LinuxTun> twin;
    EXPECT_FALSE(LinuxTun::Create(name, 0, &twin).ok());

    ASSERT_TRUE(Sh("ip link set " + name + " up"));
    TunEvent ev;
    ASSERT_TRUE(tun->WaitEvent(&ev));
    EXPECT_EQ(ev, TunEvent::kUp);
    ASSERT_TRUE(Sh("ip link set " + name + " mtu 1300"));
    ASSERT_TRUE(tun->WaitEvent(&ev));
    EXPECT_EQ(ev, TunEvent::kMtuUpdate);
    ASSERT_TRUE(tun->MTU(&mtu).ok());
    EXPECT_EQ(mtu, 1300);
    ASSERT_TRUE(Sh("ip link set " + name + " down"));
    ASSERT_TRUE(tun->WaitEvent(&ev));
    EXPECT_EQ(ev, TunEvent::kDown);

    // Renamed from outside, the device follows.
    const std::string renamed = name + "r";
    ASSERT_TRUE(Sh("ip link set " + name + " name " + renamed));
    ASSERT_TRUE(tun->Name(&got).ok());
    EXPECT_EQ(got, renamed);
    ASSERT_TRUE(tun->MTU(&mtu).ok());
    EXPECT_EQ(mtu, 1300);

    // Close wakes a blocked reader and an event waiter, and removes the interface.
    std::vector<std::uint8_t> storage(65536);
    std::vector<std::span<std::uint8_t>> bufs = {storage};
    std::vector<std::size_t> sizes(1);
    std::atomic<bool> read_failed{false}, wait_ended{false};
    std::thread reader([&] {
      int n = 0;
      // Packets the kernel queued while the link was up come first.
      while (tun->Read(bufs, sizes, 0, &n).ok()) {
      }
      read_failed = true;
    });
    std::thread waiter([&] { wait_ended = !tun->WaitEvent(&ev); });
    std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(tun->Close().ok());
    reader.join();
    waiter.join();
    EXPECT_TRUE(read_failed.load());
    EXPECT_TRUE(wait_ended.load());
    EXPECT_FALSE(InterfaceExists(renamed));
    EXPECT_TRUE(tun->Close().ok());
  });
}

TEST_F(IoLinuxTun, TryReadTakesWaitingPacketsWithoutBlocking) {
  Netns ns;
  ASSERT_TRUE(ns.ok());
  const std::string name = Name("iotr");
  for (bool offloads : {true, false}) {
    SCOPED_TRACE(offloads ? "with offloads" : "plain");
    ns.Run([&] {
      std::unique_ptr<LinuxTun> tun;
      Status s = LinuxTun::Create(name, 1420, &tun, offloads);
      ASSERT_TRUE(s.ok()) << s.message();
      EXPECT_TRUE(tun->CanTryRead());
      std::vector<std::vector<std::uint8_t>> storage(4, std::vector<std::uint8_t>(65536));
      std::vector<std::span<std::uint8_t>> bufs(storage.begin(), storage.end());
      std::vector<std::size_t> sizes(4);
      int n = -1;
      ASSERT_TRUE(tun->TryRead(bufs, sizes, 16, &n).ok()) << "an empty queue is no error";
      EXPECT_EQ(n, 0);

      ASSERT_TRUE(Sh("ip addr add 10.250.0.1/24 dev " + name + " && ip link set " + name + " up"));
      int udp = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      ASSERT_GE(udp, 0);
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_port = htons(4242);
      inet_pton(AF_INET, "10.250.0.2", &to.sin_addr);
      const char msg[] = "picked up";
      ASSERT_EQ(sendto(udp, msg, sizeof(msg), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)),
                static_cast<ssize_t>(sizeof(msg)));
      close(udp);
      // Whatever the kernel sent on its own at link-up may come first.
      bool found = false;
      for (int tries = 0; tries < 50 && !found; ++tries) {
        ASSERT_TRUE(tun->WaitReadable()) << "our datagram is waiting";
        ASSERT_TRUE(tun->TryRead(bufs, sizes, 16, &n).ok());
        for (int i = 0; i < n; ++i) {
          const std::uint8_t* ip = storage[i].data() + 16;
          if (sizes[i] == 20 + 8 + sizeof(msg) && ip[0] == 0x45 && ip[9] == IPPROTO_UDP &&
              std::memcmp(ip + 28, msg, sizeof(msg)) == 0)
            found = true;
        }
      }
      EXPECT_TRUE(found) << "TryRead handed out the datagram sent through the device";

      std::thread closer([&] {
        std::this_thread::sleep_for(30ms);
        tun->Close();
      });
      // Nothing more is sent: WaitReadable blocks until Close ends it.
      while (tun->WaitReadable()) {
        if (!tun->TryRead(bufs, sizes, 16, &n).ok()) break;
      }
      closer.join();
      EXPECT_FALSE(tun->TryRead(bufs, sizes, 16, &n).ok());
    });
  }
}

// An engine on the real device `name` (10.78.0.1/24) and one on a channel
// device, for whose host (10.78.0.2) the test speaks; peered over loopback
// from `port` to `port + 1`, both up.
struct RealAndFar {
  std::unique_ptr<Device> real, far;
  ChannelTun* far_tun = nullptr;
};

::testing::AssertionResult MakeRealAndFar(const std::string& name, const Logger& log, int port,
                                          RealAndFar* out) {
  std::unique_ptr<LinuxTun> tun;
  if (Status s = LinuxTun::Create(name, 1420, &tun); !s)
    return ::testing::AssertionFailure() << s.message();
  Key real_priv, real_pub, far_priv, far_pub;
  GeneratePrivate(&real_priv);
  PublicKey(real_priv, &real_pub);
  GeneratePrivate(&far_priv);
  PublicKey(far_priv, &far_pub);
  auto channel = std::make_unique<ChannelTun>(1420);
  out->far_tun = channel.get();
  out->real = std::make_unique<Device>(std::move(tun), std::make_unique<BatchBind>(), log);
  out->far = std::make_unique<Device>(std::move(channel), std::make_unique<BatchBind>(), log);
  const std::string far_port = std::to_string(port + 1);
  for (const Status& s :
       {out->far->IpcSet("private_key=" + HexKey(far_priv) + "\nlisten_port=" + far_port +
                         "\npublic_key=" + HexKey(real_pub) + "\nallowed_ip=10.78.0.1/32\n"),
        out->real->IpcSet("private_key=" + HexKey(real_priv) + "\nlisten_port=" +
                          std::to_string(port) + "\npublic_key=" + HexKey(far_pub) +
                          "\nendpoint=127.0.0.1:" + far_port + "\nallowed_ip=10.78.0.2/32\n"),
        out->far->Up(), out->real->Up()}) {
    if (!s) return ::testing::AssertionFailure() << s.message();
  }
  if (!Sh("ip addr add 10.78.0.1/24 dev " + name + " && ip link set " + name + " up"))
    return ::testing::AssertionFailure() << "cannot address " << name;
  return ::testing::AssertionSuccess();
}

// The engine on a real TUN device and real UDP sockets, where one packet
// thread waits for both and the other parks: the kernel's pings through the
// tunnel are answered across down and up, a port change and quick repeats
// of both, nothing is logged as an error, and closing the waiting device
// returns. The far end is a second engine on a channel device whose
// packets the test answers itself.
TEST_F(IoLinuxTun, EngineOnARealDeviceKeepsAnsweringAcrossDownUpAndPortChanges) {
  Netns ns;
  ASSERT_TRUE(ns.ok());
  const std::string name = Name("iodv");
  ns.Run([&] {
    ASSERT_TRUE(Sh("ip link set lo up"));
    std::mutex mu;
    std::vector<std::string> errors;
    Logger log;
    log.error = [&](std::string_view m) {
      std::lock_guard lock(mu);
      errors.emplace_back(m);
    };
    RealAndFar pair;
    ASSERT_TRUE(MakeRealAndFar(name, log, 51820, &pair));
    auto& real = pair.real;
    ChannelTun* far_tun = pair.far_tun;

    // The far end answers every echo request that reaches it.
    std::atomic<bool> stop{false};
    std::atomic<int> answered{0};
    std::thread responder([&] {
      while (!stop) {
        auto p = far_tun->Take(50ms);
        IcmpEcho e;
        if (!p || !ParseIcmpEcho(*p, &e) || e.reply) continue;
        std::swap(e.src, e.dst);
        e.reply = true;
        if (far_tun->Inject(BuildIcmpEcho(e))) ++answered;
      }
    });
    auto pings_answered = [&] { return Sh("ping -n -q -c 2 -i 0.2 -W 3 10.78.0.2 >/dev/null"); };

    EXPECT_TRUE(pings_answered()) << "first handshake and echo";
    ASSERT_TRUE(Ok(real->Down()));
    ASSERT_TRUE(Ok(real->Up()));
    EXPECT_TRUE(pings_answered()) << "after down and up (a new handshake)";
    ASSERT_TRUE(Ok(real->IpcSet("listen_port=51830\n")));
    EXPECT_EQ(real->ListenPort(), 51830);
    EXPECT_TRUE(pings_answered()) << "from the new port; the far end follows it";
    for (int i = 0; i < 3; ++i) {
      ASSERT_TRUE(Ok(real->Down()));
      ASSERT_TRUE(Ok(real->Up()));
      ASSERT_TRUE(Ok(real->IpcSet("listen_port=" + std::to_string(51840 + i) + "\n")));
    }
    EXPECT_TRUE(pings_answered()) << "after quick repeats";
    EXPECT_GE(answered.load(), 8);

    // Down while the kernel floods the tunnel: both threads are busy and
    // neither may keep the receiver from stopping. (A hang shows as a
    // timeout here instead of stalling the whole run.)
    std::atomic<bool> flooding{true};
    std::thread flood([&] {
      int udp = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_port = htons(9);
      inet_pton(AF_INET, "10.78.0.2", &to.sin_addr);
      const std::vector<char> payload(1200, 'x');
      while (flooding) {
        (void)!sendto(udp, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&to),
                      sizeof(to));
      }
      close(udp);
    });
    std::this_thread::sleep_for(100ms);
    for (int i = 0; i < 3; ++i) {
      auto down = std::async(std::launch::async, [&] { return real->Down().ok(); });
      const bool returned = down.wait_for(10s) == std::future_status::ready;
      if (!returned) flooding = false;
      EXPECT_TRUE(returned) << "Down returned while traffic kept coming";
      EXPECT_TRUE(down.get());
      ASSERT_TRUE(Ok(real->Up()));
    }
    flooding = false;
    flood.join();
    // The far end takes one initiation per peer every 20 ms at most, so the
    // handshake after these quick restarts may need the retry (5 s later).
    EXPECT_TRUE(Sh("ping -n -q -c 1 -w 12 10.78.0.2 >/dev/null")) << "after the flood";

    // Idle for a while (both threads asleep), then closed.
    std::this_thread::sleep_for(50ms);
    real->Close();
    EXPECT_FALSE(InterfaceExists(name)) << "closing removes the interface";
    real.reset();
    stop = true;
    responder.join();
    std::lock_guard lock(mu);
    EXPECT_TRUE(errors.empty()) << errors.front();
  });
}

// A UDP datagram from 10.78.0.2 to 10.78.0.1:`port` whose payload starts
// with `seq` (no UDP checksum, which IPv4 allows).
std::vector<std::uint8_t> UdpToReal(std::uint16_t port, std::uint32_t seq, std::size_t payload) {
  std::vector<std::uint8_t> p(28 + payload, 0);
  p[0] = 0x45;
  p[2] = static_cast<std::uint8_t>(p.size() >> 8);
  p[3] = static_cast<std::uint8_t>(p.size());
  p[8] = 64;
  p[9] = 17;
  const std::uint8_t src[4] = {10, 78, 0, 2}, dst[4] = {10, 78, 0, 1};
  std::memcpy(&p[12], src, 4);
  std::memcpy(&p[16], dst, 4);
  std::uint32_t sum = 0;
  for (int i = 0; i < 20; i += 2) sum += (p[i] << 8) | p[i + 1];
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  p[10] = static_cast<std::uint8_t>(~sum >> 8);
  p[11] = static_cast<std::uint8_t>(~sum);
  p[20] = 0x30;  // source port 12345
  p[21] = 0x39;
  p[22] = static_cast<std::uint8_t>(port >> 8);
  p[23] = static_cast<std::uint8_t>(port);
  const std::size_t udp_len = 8 + payload;
  p[24] = static_cast<std::uint8_t>(udp_len >> 8);
  p[25] = static_cast<std::uint8_t>(udp_len);
  std::memcpy(&p[28], &seq, sizeof(seq));
  return p;
}

// Both packet threads work each side at once under a bulk load (the
// second one seals what is new, or receives the next batch, while the
// first seals or writes), so order within a flow is what is at stake:
// a bulk flow and a game's small datagrams go both ways at once, and each
// must arrive in the order it was sent.
TEST_F(IoLinuxTun, EachFlowKeepsItsOrderWhileBothThreadsWorkASide) {
  Netns ns;
  ASSERT_TRUE(ns.ok());
  const std::string name = Name("iodo");
  ns.Run([&] {
    ASSERT_TRUE(Sh("ip link set lo up"));
    Logger log;
    RealAndFar pair;
    ASSERT_TRUE(MakeRealAndFar(name, log, 51850, &pair));
    Device& real = *pair.real;
    ChannelTun* far_tun = pair.far_tun;

    // The handshake first: packets that wait for keys go out when it
    // completes, beside those that come after them, which is not the
    // order at stake here.
    {
      int udp = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_port = htons(9);
      inet_pton(AF_INET, "10.78.0.2", &to.sin_addr);
      bool through = false;
      for (int i = 0; i < 50 && !through; ++i) {
        (void)!sendto(udp, "x", 1, 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
        for (auto p = far_tun->Take(100ms); p && !through; p = far_tun->Take(10ms))
          through = p->size() > 9 && (*p)[9] == 17;
      }
      close(udp);
      ASSERT_TRUE(through) << "no handshake";
    }

    constexpr std::uint32_t kCount = 20000;
    constexpr std::uint16_t kBulkPort = 9100, kGamePort = 9101;
    // Towards the real device's kernel: the far end injects a bulk flow
    // with a game's datagram every 16th packet.
    std::map<std::uint16_t, int> listeners;
    for (std::uint16_t port : {kBulkPort, kGamePort}) {
      int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      const int big = 8 << 20;
      setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof(big));
      timeval tv{0, 200000};
      setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(port);
      inet_pton(AF_INET, "10.78.0.1", &a.sin_addr);
      ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
      listeners[port] = fd;
    }
    // One list per reader, made before they start.
    std::map<std::uint16_t, std::vector<std::uint32_t>> got_real{{kBulkPort, {}}, {kGamePort, {}}};
    std::vector<std::thread> readers;
    for (auto& [port, fd] : listeners) {
      readers.emplace_back([&seqs = got_real.at(port), fd = fd] {
        std::uint8_t buf[2048];
        for (;;) {
          const ssize_t r = recv(fd, buf, sizeof(buf), 0);
          if (r < 4) break;  // quiet for 200 ms: done
          std::uint32_t seq;
          std::memcpy(&seq, buf, sizeof(seq));
          seqs.push_back(seq);
        }
      });
    }
    // Towards the far end: the kernel sends both flows from sockets of the
    // real side.
    std::thread sender([&] {
      int udp = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      sockaddr_in to{};
      to.sin_family = AF_INET;
      inet_pton(AF_INET, "10.78.0.2", &to.sin_addr);
      std::vector<std::uint8_t> payload(1200);
      for (std::uint32_t i = 0; i < kCount; ++i) {
        const bool game = i % 16 == 0;
        to.sin_port = htons(game ? kGamePort : kBulkPort);
        std::memcpy(payload.data(), &i, sizeof(i));
        (void)!sendto(udp, payload.data(), game ? 200 : payload.size(), 0,
                      reinterpret_cast<sockaddr*>(&to), sizeof(to));
        if (i % 64 == 63) std::this_thread::sleep_for(50us);
      }
      close(udp);
    });
    std::thread injector([&] {
      for (std::uint32_t i = 0; i < kCount; ++i) {
        const bool game = i % 16 == 0;
        while (!far_tun->Inject(UdpToReal(game ? kGamePort : kBulkPort, i, game ? 200 : 1200)))
          std::this_thread::sleep_for(20us);
        if (i % 64 == 63) std::this_thread::sleep_for(50us);
      }
    });
    std::map<std::uint16_t, std::vector<std::uint32_t>> got_far;
    for (auto quiet = std::chrono::steady_clock::now();
         std::chrono::steady_clock::now() - quiet < 1s;) {
      auto p = far_tun->Take(100ms);
      if (!p || p->size() < 32 || (*p)[9] != 17) continue;
      quiet = std::chrono::steady_clock::now();
      const std::uint16_t port = static_cast<std::uint16_t>(((*p)[22] << 8) | (*p)[23]);
      std::uint32_t seq;
      std::memcpy(&seq, p->data() + 28, sizeof(seq));
      got_far[port].push_back(seq);
    }
    sender.join();
    injector.join();
    for (auto& t : readers) t.join();
    for (auto& [port, fd] : listeners) close(fd);

    for (auto* got : {&got_far, &got_real}) {
      const char* way = got == &got_far ? "to the far end" : "to the real device";
      for (std::uint16_t port : {kBulkPort, kGamePort}) {
        const auto& seqs = (*got)[port];
        // An unpaced bulk flow loses much to the queues' bounds; what
        // arrives keeps its order.
        const std::size_t sent = port == kGamePort ? kCount / 16 : kCount - kCount / 16;
        EXPECT_GT(seqs.size(), port == kGamePort ? sent / 4 : sent / 20) << way << " " << port;
        for (std::size_t i = 1; i < seqs.size(); ++i) {
          ASSERT_LT(seqs[i - 1], seqs[i]) << way << ", port " << port << ", after " << i;
        }
      }
    }
    real.Close();
  });
}

TEST(IoTunNames, RefusedBeforeTheDriver) {
  std::unique_ptr<LinuxTun> tun;
  EXPECT_FALSE(LinuxTun::Create("", 0, &tun).ok());
  EXPECT_FALSE(LinuxTun::Create("a-name-longer-than-15", 0, &tun).ok());
  EXPECT_TRUE(IsTunDriverMissing(Status::Error(std::string(kTunDriverMissing) + ": x")));
  EXPECT_FALSE(IsTunDriverMissing(Status::Error("tun: create x: Device or resource busy")));
  EXPECT_FALSE(IsTunDriverMissing(Status()));
}

// Two namespaces, each with a TUN device, joined by a relay that moves
// batches between the devices as the engine would (Read on one, Write on the
// other). A TCP transfer across it makes the kernel hand us super-packets and
// accept our coalesced writes; the kernel checks every checksum on the way.
struct RelayCase {
  const char* name;
  bool offloads;
  int family;
};

class IoLinuxTunRelay : public IoLinuxTun, public ::testing::WithParamInterface<RelayCase> {};

TEST_P(IoLinuxTunRelay, RelaysTcpWithSegmentationAndCoalescing) {
  const RelayCase param = GetParam();
  Netns a, b;
  ASSERT_TRUE(a.ok() && b.ok());
  const std::string na = Name("iora"), nb = Name("iorb");
  std::unique_ptr<LinuxTun> ta, tb;
  a.Run([&] {
    ASSERT_TRUE(LinuxTun::Create(na, 1420, &ta, param.offloads).ok());
    ASSERT_TRUE(Sh("ip link set lo up && ip addr add 10.231.0.1/24 dev " + na +
                   " && ip addr add fd31::1/64 nodad dev " + na + " && ip link set " + na + " up"));
  });
  b.Run([&] {
    ASSERT_TRUE(LinuxTun::Create(nb, 1420, &tb, param.offloads).ok());
    ASSERT_TRUE(Sh("ip link set lo up && ip addr add 10.231.0.2/24 dev " + nb +
                   " && ip addr add fd31::2/64 nodad dev " + nb + " && ip link set " + nb + " up"));
  });
  ASSERT_TRUE(ta && tb);
  ASSERT_EQ(ta->offloads(), param.offloads);
  ASSERT_EQ(tb->offloads(), param.offloads);

  std::atomic<std::uint64_t> max_size{0};
  auto relay = [&max_size](LinuxTun* from, LinuxTun* to) {
    const std::size_t offset = 32;
    std::vector<std::vector<std::uint8_t>> storage(LinuxTun::kBatchSize,
                                                   std::vector<std::uint8_t>(offset + 1500));
    std::vector<std::span<std::uint8_t>> bufs(storage.begin(), storage.end());
    std::vector<std::size_t> sizes(storage.size());
    std::vector<std::span<std::uint8_t>> out;
    for (;;) {
      int n = 0;
      if (!from->Read(bufs, sizes, offset, &n).ok()) return;
      out.clear();
      for (int i = 0; i < n; ++i) {
        if (sizes[i] > max_size) max_size = sizes[i];
        out.push_back(std::span(storage[i]).first(offset + sizes[i]));
      }
      int written = 0;
      to->Write(out, offset, &written);
    }
  };
  std::thread r1(relay, ta.get(), tb.get()), r2(relay, tb.get(), ta.get());

  constexpr std::size_t kBytes = 32 << 20;
  std::atomic<int> listen_fd{-1};
  std::promise<void> listening;
  std::uint64_t received = 0, received_sum = 0;
  sockaddr_storage server_addr{};
  socklen_t server_len;
  if (param.family == AF_INET) {
    auto* sa = reinterpret_cast<sockaddr_in*>(&server_addr);
    sa->sin_family = AF_INET;
    sa->sin_port = htons(5999);
    inet_pton(AF_INET, "10.231.0.2", &sa->sin_addr);
    server_len = sizeof(sockaddr_in);
  } else {
    auto* sa = reinterpret_cast<sockaddr_in6*>(&server_addr);
    sa->sin6_family = AF_INET6;
    sa->sin6_port = htons(5999);
    inet_pton(AF_INET6, "fd31::2", &sa->sin6_addr);
    server_len = sizeof(sockaddr_in6);
  }
  std::thread server = b.Spawn([&] {
    int s = socket(param.family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    bind(s, reinterpret_cast<sockaddr*>(&server_addr), server_len);
    timeval limit{20, 0};  // a failed client must not leave the test hanging
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
    listen(s, 1);
    listen_fd = s;
    listening.set_value();
    int c = accept(s, nullptr, nullptr);
    if (c < 0) {
      close(s);
      return;
    }
    setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
    std::vector<std::uint8_t> buf(1 << 16);
    for (;;) {
      ssize_t n = read(c, buf.data(), buf.size());
      if (n <= 0) break;
      for (ssize_t k = 0; k < n; ++k) received_sum += buf[k] * ((received + k) % 7 + 1);
      received += n;
    }
    close(c);
    close(s);
  });
  listening.get_future().wait();
  std::uint64_t sent_sum = 0;
  std::thread client = a.Spawn([&] {
    int s = socket(param.family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval tv{20, 0};
    setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
    if (connect(s, reinterpret_cast<sockaddr*>(&server_addr), server_len) != 0) {
      close(s);
      return;
    }
    std::vector<std::uint8_t> chunk(1 << 16);
    std::size_t done = 0;
    while (done < kBytes) {
      for (std::size_t k = 0; k < chunk.size(); ++k) {
        chunk[k] = static_cast<std::uint8_t>((done + k) * 2654435761u >> 13);
        sent_sum += chunk[k] * ((done + k) % 7 + 1);
      }
      ssize_t n = write(s, chunk.data(), chunk.size());
      if (n != static_cast<ssize_t>(chunk.size())) break;
      done += chunk.size();
    }
    close(s);
  });
  client.join();
  server.join();
  ta->Close();
  tb->Close();
  r1.join();
  r2.join();
  EXPECT_EQ(received, kBytes);
  EXPECT_EQ(received_sum, sent_sum) << "the data arrived intact";
  EXPECT_LE(max_size.load(), 1420u) << "Read never hands out more than the MTU";
  if (param.offloads) {
    EXPECT_GT(ta->stats().super_packets.load(), 0u) << "the kernel used TSO towards us";
    EXPECT_GT(tb->stats().gso_writes.load(), 0u) << "writes were coalesced";
    EXPECT_GT(tb->stats().coalesced.load(), 4 * tb->stats().gso_writes.load());
  } else {
    EXPECT_EQ(ta->stats().super_packets.load(), 0u);
    EXPECT_EQ(tb->stats().gso_writes.load(), 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(IoTable, IoLinuxTunRelay,
                         ::testing::Values(RelayCase{"Ipv4Offloads", true, AF_INET},
                                           RelayCase{"Ipv6Offloads", true, AF_INET6},
                                           RelayCase{"Ipv4Plain", false, AF_INET}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace talvo::engine
