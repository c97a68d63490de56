// The engine on real TUN interfaces in network namespaces of the test's own:
// against Debian's wireguard-go in both roles (configured through wg), and
// against itself with every obfuscation key set, the wire checked on the veth.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/testing/shell.h"

// Puts tunnel processes into two network namespaces joined by a veth pair and judges them from
// outside. SetUp builds the outer network (10.213.0.x) and a key pair for each side; a test then
// starts its processes, waits for their Unix sockets and configures them, through wg or with raw
// requests sent by Uapi. In the traffic tests the tunnel addresses (10.214.0.x) come after that,
// then pings or iperf3. Verdicts rest on the exit codes of those tools, on the daemon's own answer
// to get, and in one test on the datagrams Capture took from the veth. TearDown stops the
// processes before it removes the namespaces.
extern char** environ;

namespace {

using namespace std::chrono_literals;
using talvo::platform::testing::have;
using talvo::platform::testing::Out;
using talvo::platform::testing::shell;
using talvo::platform::testing::trim;
using Bytes = std::vector<std::uint8_t>;

// Runs a program found through PATH and returns its process id, or -1 when it could not be
// started. The args must hold at least the program name. The caller has to end and reap the child,
// which Stop does.
pid_t Spawn(const std::vector<std::string>& args, const std::vector<std::string>& env_extra = {},
            const std::string& log = "/dev/null") {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  // The store is filled completely before envp takes pointers into it, because a growing vector
  // would move the strings. The extra variables stand in front of the inherited ones, so a lookup
  // that scans from the start meets them first.
  std::vector<std::string> env_store(env_extra);
  for (char** e = environ; *e; ++e) env_store.emplace_back(*e);
  std::vector<char*> envp;
  for (auto& e : env_store) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // Standard output is opened on the log first and standard error then duplicated from it, so both
  // share one file. O_APPEND keeps what an earlier process wrote to the same log.
  posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  pid_t pid = -1;
  if (posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), envp.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

// waitpid gives 0 only while the child still runs. A child that has ended is reaped by this very
// call, its exit status is dropped, and later calls get -1, which also reads as not alive.
bool Alive(pid_t pid) { return waitpid(pid, nullptr, WNOHANG) == 0; }

// Asks with SIGTERM and polls 40 times at 50 ms, so a process has about two seconds to clean up
// before SIGKILL. A non-zero waitpid means reaped now or already reaped earlier; both end the
// wait. The -1 of a failed Spawn is ignored.
void Stop(pid_t pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  for (int i = 0; i < 40; ++i) {
    if (waitpid(pid, nullptr, WNOHANG) != 0) return;
    std::this_thread::sleep_for(50ms);
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

// The socket is a file system path and not bound to a network namespace, so the test reaches it
// without entering the daemon's namespace.
std::string SocketPath(const std::string& ifname) {
  return "/var/run/wireguard/" + ifname + ".sock";
}

bool WaitFor(const std::string& path, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (std::filesystem::exists(path)) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// One request on the configuration socket; the reply up to its empty line.
std::string Uapi(const std::string& ifname, const std::string& request) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string path = SocketPath(ifname);
  // The copy takes the closing null too, so path and null together must fit into sun_path. The
  // fixture's interface names, three letters and a process id, keep it short.
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  std::string reply;
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
      send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
          static_cast<ssize_t>(request.size())) {
    char buf[4096];
    ssize_t n;
    // A reply may come in several pieces, so reading goes on until an empty line is in it or the
    // daemon closes the connection. With a daemon that answers nothing, the closing is what ends
    // the wait, and the result is an empty string, the same as after a failed connect.
    while (reply.find("\n\n") == std::string::npos && (n = recv(fd, buf, sizeof(buf), 0)) > 0)
      reply.append(buf, static_cast<std::size_t>(n));
  }
  close(fd);
  return reply;
}

// Reads a little-endian number byte by byte, independent of alignment and host order: a0 86 01 00
// gives 0x186a0, which is 100000. Widening to unsigned before the shift keeps the top byte out of
// a sign bit.
std::uint32_t Le32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
         std::uint32_t{p[3]} << 24;
}

// UDP datagrams seen on an interface inside a namespace (AF_PACKET).
class Capture {
 public:
  // Ports are in host byte order. The payload is what follows the UDP header, already cut into the
  // pieces that travel separately.
  struct Datagram {
    std::uint16_t src_port, dst_port;
    Bytes payload;
  };
  // Returns once the thread has either bound its tap or failed, so traffic sent after a true
  // result finds the tap in place. A Capture serves for one run: Stop leaves stop_ set, and a
  // second Start would end its loop at once.
  bool Start(const std::string& netns, const std::string& ifname) {
    std::promise<bool> ready;
    auto f = ready.get_future();
    // setns moves only the calling thread into the other network namespace, hence a thread of its
    // own: the test's main thread stays where it was.
    thread_ = std::thread([this, netns, ifname, &ready] {
      int ns = open(("/var/run/netns/" + netns).c_str(), O_RDONLY | O_CLOEXEC);
      if (ns < 0 || setns(ns, CLONE_NEWNET) != 0) {
        ready.set_value(false);
        return;
      }
      close(ns);
      // ETH_P_ALL: only such taps see outgoing packets too. With the
      // virtio-net header the tap tells the segment size of a UDP GSO
      // super-packet, which leaves the host as separate datagrams.
      int fd = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(ETH_P_ALL));
      int one = 1;
      sockaddr_ll sll{};
      sll.sll_family = AF_PACKET;
      sll.sll_protocol = htons(ETH_P_ALL);
      sll.sll_ifindex = static_cast<int>(if_nametoindex(ifname.c_str()));
      // The receive time-out of 100 ms makes the loop look at stop_ even when the wire is silent;
      // without it Stop could wait in join for a packet that never comes.
      timeval tv{0, 100000};
      setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
      if (fd < 0 || sll.sll_ifindex == 0 ||
          setsockopt(fd, SOL_PACKET, PACKET_VNET_HDR, &one, sizeof(one)) != 0 ||
          bind(fd, reinterpret_cast<sockaddr*>(&sll), sizeof(sll)) != 0) {
        ready.set_value(false);
        return;
      }
      ready.set_value(true);
      std::vector<std::uint8_t> frame(70000);
      constexpr std::size_t kVnet = 10, kEth = 14;
      while (!stop_) {
        ssize_t got = recv(fd, frame.data(), frame.size(), 0);
        // A time-out gives -1 and is dropped here together with frames too short for the smallest
        // IPv4 and UDP headers (20 + 8 bytes).
        if (got < static_cast<ssize_t>(kVnet + kEth + 28)) continue;
        const std::uint8_t* buf = frame.data() + kVnet + kEth;
        const std::size_t n = static_cast<std::size_t>(got) - kVnet - kEth;
        if (frame[kVnet + 12] != 0x08 || frame[kVnet + 13] != 0x00) continue;  // IPv4 only
        if ((buf[0] >> 4) != 4 || buf[9] != 17) continue;
        // The header length field counts 32-bit words, so 5 means 20 bytes. IP options make it
        // larger, which is why the length is checked again before the UDP header is read.
        const std::size_t ihl = (buf[0] & 0x0f) * 4u;
        if (n < ihl + 8) continue;
        std::uint16_t gso_size;
        std::memcpy(&gso_size, frame.data() + 4, 2);
        // Byte 1 of the virtio-net header is the GSO type and bytes 4 and 5 the segment size. Type
        // zero means an ordinary packet, whose whole payload is then one segment.
        const bool gso = frame[1] != 0 && gso_size > 0;
        const std::size_t payload = n - ihl - 8;
        const std::size_t seg = gso ? gso_size : payload;
        std::lock_guard lock(mu_);
        // Cuts a super-packet as it leaves the host: a payload of 3000 with segments of 1200 gives
        // 1200, 1200 and 600. The second half of the condition lets an empty datagram through
        // once, and the break on a zero segment keeps that case from looping forever.
        for (std::size_t off = 0; off < payload || (payload == 0 && off == 0); off += seg) {
          Datagram d;
          d.src_port = static_cast<std::uint16_t>(buf[ihl] << 8 | buf[ihl + 1]);
          d.dst_port = static_cast<std::uint16_t>(buf[ihl + 2] << 8 | buf[ihl + 3]);
          const std::size_t len = std::min(seg, payload - off);
          d.payload.assign(buf + ihl + 8 + off, buf + ihl + 8 + off + len);
          seen_.push_back(std::move(d));
          if (seg == 0) break;
        }
      }
      close(fd);
    });
    return f.get();
  }
  // Joins the thread before copying the list, so nothing is added afterwards. A second call, such
  // as the one from the destructor, finds nothing to join and is harmless.
  std::vector<Datagram> Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    std::lock_guard lock(mu_);
    return seen_;
  }
  // A std::thread destroyed while still joinable would terminate the program, so a test that
  // returns early on a failed assertion must pass through Stop as well.
  ~Capture() { Stop(); }

 private:
  std::thread thread_;
  std::atomic<bool> stop_{false};
  // Guards seen_, which the capture thread fills and Stop copies.
  std::mutex mu_;
  std::vector<Datagram> seen_;
};

// A UDP socket bound to `port` inside a namespace (to hold the port).
int UdpSocketIn(const std::string& netns, std::uint16_t port) {
  int result = -1;
  // The socket is created after setns because a socket belongs for good to the namespace its
  // thread was in at that moment. The descriptor is shared by the whole process and outlives the
  // thread; the caller closes it.
  std::thread t([&] {
    int ns = open(("/var/run/netns/" + netns).c_str(), O_RDONLY | O_CLOEXEC);
    if (ns < 0 || setns(ns, CLONE_NEWNET) != 0) return;
    close(ns);
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0) result = fd;
  });
  t.join();
  return result;
}

// Gives every test fresh namespaces, keys and a scratch directory. The process id in the names
// keeps test programs that run at the same time apart.
class EngineInterop : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip here returns before the names are set. googletest still calls TearDown, which
    // therefore checks for empty names before it removes anything.
    if (geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces and TUN devices";
    if (access("/dev/net/tun", R_OK | W_OK) != 0) GTEST_SKIP() << "no /dev/net/tun";
    for (const char* tool : {"ip", "wg", "ping"})
      if (!have(tool)) GTEST_SKIP() << "needs " << tool;
    tag_ = std::to_string(getpid());
    ns_a_ = "tiA" + tag_;
    ns_b_ = "tiB" + tag_;
    if_a_ = "tia" + tag_;
    if_b_ = "tib" + tag_;
    char tmpl[] = "/tmp/engine-interop-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    const std::string va = "tva" + tag_, vb = "tvb" + tag_;
    ASSERT_EQ(shell("ip netns add " + ns_a_ + " && ip netns add " + ns_b_ + " && ip link add " +
                    va + " netns " + ns_a_ + " type veth peer name " + vb + " netns " + ns_b_ +
                    " && ip -n " + ns_a_ + " addr add 10.213.0.1/24 dev " + va + " && ip -n " +
                    ns_b_ + " addr add 10.213.0.2/24 dev " + vb + " && ip -n " + ns_a_ +
                    " link set lo up && ip -n " + ns_b_ + " link set lo up" + " && ip -n " + ns_a_ +
                    " link set " + va + " up && ip -n " + ns_b_ + " link set " + vb + " up")
                  .code,
              0);
    veth_a_ = va;
    for (auto* k : {&key_a_, &key_b_}) {
      // wg takes the private key from a file, while the raw requests need it as text, so each key
      // is kept in both forms.
      k->priv = trim(shell("wg genkey").text);
      k->pub = trim(shell("echo " + k->priv + " | wg pubkey").text);
      k->file = dir_ + "/" + std::to_string(reinterpret_cast<std::uintptr_t>(k) % 1000) + ".key";
      std::ofstream(k->file) << k->priv << "\n";
      chmod(k->file.c_str(), 0600);
    }
  }

  // The order matters: known processes get their chance to end cleanly, leftovers are killed, then
  // the namespaces go. The logs are printed on failure before the directory that holds them is
  // deleted.
  void TearDown() override {
    for (pid_t p : pids_) Stop(p);
    if (!ns_a_.empty()) {
      // Anything else left in our namespaces goes with them.
      for (const auto& ns : {ns_a_, ns_b_}) shell("ip netns pids " + ns + " | xargs -r kill -9");
      shell("ip netns del " + ns_a_ + "; ip netns del " + ns_b_);
    }
    for (const auto& i : {if_a_, if_b_})
      if (!i.empty()) std::filesystem::remove(SocketPath(i));
    if (!dir_.empty()) {
      if (HasFailure()) {
        for (const auto& f : std::filesystem::directory_iterator(dir_)) {
          if (f.path().extension() == ".log")
            std::printf("--- %s\n%s\n", f.path().c_str(),
                        shell("cat " + f.path().string()).text.c_str());
        }
      }
      std::filesystem::remove_all(dir_);
    }
  }

  // The process id is recorded before the wait, so TearDown stops the engine even if its socket
  // never appears. ip netns exec replaces itself with the program, so the returned id is the
  // engine's own and Alive tells about the engine.
  pid_t StartOurs(const std::string& ns, const std::string& ifname) {
    pid_t p =
        Spawn({"ip", "netns", "exec", ns, WGTEST_PATH, ifname}, {}, dir_ + "/" + ifname + ".log");
    pids_.push_back(p);
    EXPECT_TRUE(WaitFor(SocketPath(ifname), 15s)) << "wgtest did not open its socket";
    return p;
  }
  // With -f the daemon stays in the foreground. Otherwise it would carry on under another process
  // id and Stop would miss it.
  pid_t StartWireguardGo(const std::string& ns, const std::string& ifname) {
    pid_t p = Spawn({"ip", "netns", "exec", ns, "wireguard-go", "-f", ifname}, {"LOG_LEVEL=error"},
                    dir_ + "/" + ifname + ".log");
    pids_.push_back(p);
    EXPECT_TRUE(WaitFor(SocketPath(ifname), 15s)) << "wireguard-go did not open its socket";
    return p;
  }

  struct Key {
    std::string priv, pub, file;
  };

  // Configures one side through wg(8) and brings its interface up.
  void WgSet(const std::string& ns, const std::string& ifname, const Key& own, int port,
             const Key& peer, const std::string& endpoint, const std::string& tunnel_addr,
             const std::string& peer_addr) {
    Out r = shell("ip netns exec " + ns + " wg set " + ifname + " private-key " + own.file +
                  " listen-port " + std::to_string(port) + " peer " + peer.pub + " endpoint " +
                  endpoint + " allowed-ips " + peer_addr + "/32");
    // An assertion in a helper leaves only the helper: the interface then stays without an
    // address, while the calling test runs on with the failure recorded.
    ASSERT_EQ(r.code, 0) << r.text;
    AddressUp(ns, ifname, tunnel_addr);
  }
  // The /24 also creates the route to the other end's tunnel address, so no separate route is
  // needed.
  void AddressUp(const std::string& ns, const std::string& ifname, const std::string& addr) {
    Out r = shell("ip -n " + ns + " addr add " + addr + "/24 dev " + ifname + " && ip -n " + ns +
                  " link set " + ifname + " up");
    ASSERT_EQ(r.code, 0) << r.text;
  }

  // ping exits with 0 as soon as one reply came, so packets lost while the handshake is still
  // under way do not make this false.
  bool Ping(const std::string& ns, const std::string& dst, int count = 3) {
    return shell("ip netns exec " + ns + " ping -q -c " + std::to_string(count) + " -i 0.2 -W 2 " +
                 dst)
               .code == 0;
  }

  // Whether a TCP socket listens on `port` in namespace `ns`.
  static bool Listening(const std::string& ns, const std::string& port) {
    return !trim(shell("ip netns exec " + ns + " ss -Hltn 'sport = :" + port + "'").text).empty();
  }

  // A one-second TCP transfer with iperf3 from `client_ns` to `server_ip`
  // (reversed: the server sends); the bytes the receiver counted. The server
  // stays up for every attempt; each attempt is bounded (connect, idle and
  // overall time-outs), so a loaded machine gets time and a broken tunnel
  // still ends the test. What went wrong lands in tcp_report_.
  double TcpBytes(const std::string& client_ns, const std::string& server_ns,
                  const std::string& server_ip, bool reverse) {
    // Derives the port from the process id within 20000 to 39999: id 51234 gives 31234. Both
    // directions of one test share it, so the log name carries the direction.
    const std::string port = std::to_string(20000 + getpid() % 20000);
    const std::string server_log = dir_ + "/iperf3-server-" + port + (reverse ? "-R" : "") + ".log";
    pid_t server =
        Spawn({"ip", "netns", "exec", server_ns, "iperf3", "-s", "-B", server_ip, "-p", port}, {},
              server_log);
    pids_.push_back(server);
    tcp_report_.clear();
    // Ready once it listens: up to 15 s on a loaded machine.
    const auto ready_by = std::chrono::steady_clock::now() + 15s;
    // Alive in the condition ends the wait early when the server has already exited.
    while (!Listening(server_ns, port) && Alive(server) &&
           std::chrono::steady_clock::now() < ready_by)
      std::this_thread::sleep_for(50ms);
    if (!Listening(server_ns, port)) {
      tcp_report_ = "the iperf3 server never listened on " + server_ip + ":" + port +
                    (Alive(server) ? " (still running)" : " (it exited)");
      Stop(server);
      return 0;
    }
    Out r;
    double bytes = 0;
    for (int attempt = 1; attempt <= 3 && bytes == 0; ++attempt) {
      r = shell("timeout 40 ip netns exec " + client_ns + " iperf3 -c " + server_ip + " -p " +
                port + " -t 1 -J --connect-timeout 5000" +
                (reverse ? " -R --rcv-timeout 10000" : ""));
      const std::size_t at = r.text.find("\"sum_received\"");
      // The search for the byte count starts at the receiver's summary, because the sender's
      // figures earlier in the JSON use the same key. The 8 added below skips the key with its
      // quotes and colon. A non-zero exit code leaves bytes at 0 and leads to another attempt.
      const std::size_t b = at == std::string::npos ? at : r.text.find("\"bytes\":", at);
      if (r.code == 0 && b != std::string::npos) bytes = std::atof(r.text.c_str() + b + 8);
      if (bytes == 0) {
        tcp_report_ += "attempt " + std::to_string(attempt) + ": iperf3 exit " +
                       std::to_string(r.code) + ": " + r.text.substr(0, 1500) + "\n";
        std::this_thread::sleep_for(500ms);
      }
    }
    Stop(server);
    if (bytes == 0) {
      // Where the packets stopped: the tunnels' view and the sockets left.
      for (const auto& [ns, ifname] : {std::pair{ns_a_, if_a_}, std::pair{ns_b_, if_b_}}) {
        tcp_report_ += "--- " + ns + ": wg show " + ifname + "\n" +
                       shell("ip netns exec " + ns + " wg show " + ifname).text + "--- " + ns +
                       ": ss -tni\n" + shell("ip netns exec " + ns + " ss -tni").text;
      }
    }
    return bytes;
  }

  std::string Get(const std::string& ifname) { return Uapi(ifname, "get=1\n\n"); }
  // Returns the number after the first line with this key, or -1 without one. The line break put
  // in front lets the first line match too, and demanding one before the key keeps "bytes" from
  // matching inside "rx_bytes". The 2 skips that break and the equals sign.
  static long Field(const std::string& get, const std::string& key) {
    const std::string text = "\n" + get;
    const std::size_t at = text.find("\n" + key + "=");
    return at == std::string::npos ? -1 : std::atol(text.c_str() + at + key.size() + 2);
  }

  std::string tag_, ns_a_, ns_b_, if_a_, if_b_, veth_a_, dir_;
  Key key_a_, key_b_;
  // Everything started through the helpers, for TearDown to stop, whether or not a test has
  // stopped it before.
  std::vector<pid_t> pids_;
  std::string tcp_report_;  // why the last TcpBytes found no transfer
};

// The first ping comes from our side on purpose: a peer without traffic starts no handshake, so it
// is our engine that has to.
TEST_F(EngineInterop, OursInitiatesToWireguardGo) {
  if (!have("wireguard-go") || !have("iperf3")) GTEST_SKIP() << "needs wireguard-go and iperf3";
  pid_t ours = StartOurs(ns_a_, if_a_);
  StartWireguardGo(ns_b_, if_b_);
  WgSet(ns_a_, if_a_, key_a_, 51820, key_b_, "10.213.0.2:51821", "10.214.0.1", "10.214.0.2");
  WgSet(ns_b_, if_b_, key_b_, 51821, key_a_, "10.213.0.1:51820", "10.214.0.2", "10.214.0.1");
  EXPECT_TRUE(Ping(ns_a_, "10.214.0.2")) << "our engine starts the handshake";
  EXPECT_TRUE(Ping(ns_b_, "10.214.0.1"));
  EXPECT_GT(TcpBytes(ns_a_, ns_b_, "10.214.0.2", false), 1e6) << "TCP from ours\n" << tcp_report_;
  EXPECT_GT(TcpBytes(ns_a_, ns_b_, "10.214.0.2", true), 1e6) << "TCP to ours\n" << tcp_report_;
  // wg show reads our statistics through the same socket.
  Out show = shell("ip netns exec " + ns_a_ + " wg show " + if_a_ + " latest-handshakes");
  EXPECT_EQ(show.code, 0);
  EXPECT_NE(show.text.find(key_b_.pub), std::string::npos) << show.text;
  const std::string get = Get(if_a_);
  EXPECT_GT(Field(get, "last_handshake_time_sec"), 0) << get;
  // Both counters must pass a million because the two transfers above each delivered more than
  // that, one out of our side and one into it.
  EXPECT_GT(Field(get, "rx_bytes"), 1000000);
  EXPECT_GT(Field(get, "tx_bytes"), 1000000);
  EXPECT_EQ(Field(get, "listen_port"), 51820);
  EXPECT_TRUE(Alive(ours));
}

// The ping from the wireguard-go side has to come first: until its initiation arrives, our side
// has no address to send to.
TEST_F(EngineInterop, WireguardGoInitiatesToOurs) {
  if (!have("wireguard-go") || !have("iperf3")) GTEST_SKIP() << "needs wireguard-go and iperf3";
  StartWireguardGo(ns_a_, if_a_);
  pid_t ours = StartOurs(ns_b_, if_b_);
  WgSet(ns_a_, if_a_, key_a_, 51820, key_b_, "10.213.0.2:51821", "10.214.0.1", "10.214.0.2");
  // Our side knows no endpoint: it learns it from the initiation.
  Out r = shell("ip netns exec " + ns_b_ + " wg set " + if_b_ + " private-key " + key_b_.file +
                " listen-port 51821 peer " + key_a_.pub + " allowed-ips 10.214.0.1/32");
  ASSERT_EQ(r.code, 0) << r.text;
  AddressUp(ns_b_, if_b_, "10.214.0.2");
  EXPECT_TRUE(Ping(ns_a_, "10.214.0.2")) << "wireguard-go starts the handshake";
  EXPECT_TRUE(Ping(ns_b_, "10.214.0.1"));
  EXPECT_GT(TcpBytes(ns_b_, ns_a_, "10.214.0.1", false), 1e6) << "TCP from ours\n" << tcp_report_;
  EXPECT_GT(TcpBytes(ns_b_, ns_a_, "10.214.0.1", true), 1e6) << "TCP to ours\n" << tcp_report_;
  Out show = shell("ip netns exec " + ns_b_ + " wg show " + if_b_ + " endpoints");
  EXPECT_NE(show.text.find("10.213.0.1:51820"), std::string::npos)
      << "endpoint learnt: " << show.text;
  EXPECT_TRUE(Alive(ours));
}

// The sixteen keys with ranges and signature packets.
const char* kObfuscation =
    "jc=5\njmin=40\njmax=90\ns1=23\ns2=41\ns3=17\ns4=9\n"
    "h1=100000-100999\nh2=200000-200999\nh3=300000-300999\nh4=400000-499999\n"
    "i1=<b 0xc0ffee><r 16>\ni2=<b 0x0102><rd 8><rc 8><t>\ni3=<b 0xaa>\ni4=<r 30>\ni5=<b 0x55><t>\n";

// The configuration socket takes keys in hex where wg prints base64, so 32 bytes become 64 digits.
// The -v stops od from folding repeated rows into an asterisk.
std::string Hex(const std::string& b64) {
  return trim(shell("echo " + b64 + " | base64 -d | od -An -tx1 -v | tr -d ' \\n'").text);
}

std::string ObfuscatedSet(const std::string& priv, int port, const std::string& peer_pub,
                          const std::string& endpoint, const std::string& allowed,
                          const std::string& obfuscation) {
  std::string text = "set=1\nprivate_key=" + Hex(priv) + "\nlisten_port=" + std::to_string(port) +
                     "\n" + obfuscation + "public_key=" + Hex(peer_pub) + "\n";
  if (!endpoint.empty()) text += "endpoint=" + endpoint + "\n";
  return text + "allowed_ip=" + allowed + "/32\n\n";
}

TEST_F(EngineInterop, ObfuscatedOursAgainstOursOnTheWire) {
  pid_t a = StartOurs(ns_a_, if_a_);
  pid_t b = StartOurs(ns_b_, if_b_);
  ASSERT_EQ(Uapi(if_a_, ObfuscatedSet(key_a_.priv, 51820, key_b_.pub, "10.213.0.2:51821",
                                      "10.214.0.2", kObfuscation)),
            "errno=0\n\n");
  ASSERT_EQ(
      Uapi(if_b_, ObfuscatedSet(key_b_.priv, 51821, key_a_.pub, "", "10.214.0.1", kObfuscation)),
      "errno=0\n\n");
  AddressUp(ns_a_, if_a_, "10.214.0.1");
  AddressUp(ns_b_, if_b_, "10.214.0.2");
  // get gives the keys back.
  const std::string get = Get(if_a_);
  for (const char* k : {"jc=5\n", "s4=9\n", "h4=400000-499999\n", "i3=<b 0xaa>\n"})
    EXPECT_NE(get.find(k), std::string::npos) << k << " in " << get;

  Capture cap;
  // The tap must run before the first ping, since that ping sets off the handshake and the junk
  // and signature packets that precede it.
  ASSERT_TRUE(cap.Start(ns_a_, veth_a_));
  EXPECT_TRUE(Ping(ns_a_, "10.214.0.2", 5));
  EXPECT_TRUE(Ping(ns_b_, "10.214.0.1", 5));
  // Gives the last replies time to reach the tap before it stops.
  std::this_thread::sleep_for(100ms);
  auto seen = cap.Stop();

  int inits = 0, responses = 0, transports = 0, junk_before_init = 0, others = 0;
  std::set<std::uint32_t> h4_values;
  std::vector<int> signatures;  // which I-packets, in order, before the first initiation
  bool before_first_init = true;
  for (const auto& d : seen) {
    const Bytes& p = d.payload;
    const bool from_a = d.src_port == 51820 && d.dst_port == 51821;
    const bool from_b = d.src_port == 51821 && d.dst_port == 51820;
    if (!from_a && !from_b) continue;
    const std::size_t n = p.size();
    // An initiation has 148 bytes and s1 puts 23 in front, so 171 in total, with the header at
    // offset 23. The response below follows the same pattern with 92 + 41.
    if (from_a && n == 148 + 23) {
      const std::uint32_t h = Le32(&p[23]);
      EXPECT_TRUE(h >= 100000 && h <= 100999) << "initiation header " << h;
      EXPECT_EQ(junk_before_init, 5) << "junk datagrams before initiation " << inits;
      // Starting again from zero holds a repeated initiation to five junk datagrams of its own.
      junk_before_init = 0;
      ++inits;
      before_first_init = false;
    } else if (from_b && n == 92 + 41) {
      const std::uint32_t h = Le32(&p[41]);
      EXPECT_TRUE(h >= 200000 && h <= 200999) << "response header " << h;
      ++responses;
    } else if (n >= 9 + 32 && (n - 9) % 16 == 0 && Le32(&p[9]) >= 400000 && Le32(&p[9]) <= 499999) {
      // This case must stay ahead of the junk case: a keepalive has 9 + 32 = 41 bytes, which also
      // lies within the junk sizes of 40 to 90. The h4 range tells them apart.
      h4_values.insert(Le32(&p[9]));
      ++transports;
    } else if (from_a && n >= 40 && n <= 90) {
      ++junk_before_init;
    } else if (from_a && n == 19 && p[0] == 0xc0 && p[1] == 0xff && p[2] == 0xee) {
      // Signature lengths follow from their templates: 3 + 16 = 19 here, and 2 + 8 + 8 + 4 = 22
      // for the second. All five are shorter than the smallest junk datagram. Only those before
      // the first initiation are noted, so later repeats do not disturb the order check.
      if (before_first_init) signatures.push_back(1);
    } else if (from_a && n == 22 && p[0] == 0x01 && p[1] == 0x02 &&
               std::all_of(p.begin() + 2, p.begin() + 10,
                           [](std::uint8_t c) { return c >= '0' && c <= '9'; }) &&
               std::all_of(p.begin() + 10, p.begin() + 18,
                           [](std::uint8_t c) { return std::isalpha(c) != 0; })) {
      if (before_first_init) signatures.push_back(2);
    } else if (from_a && n == 1 && p[0] == 0xaa) {
      if (before_first_init) signatures.push_back(3);
    } else if (from_a && n == 30) {
      if (before_first_init) signatures.push_back(4);
    } else if (from_a && n == 5 && p[0] == 0x55) {
      if (before_first_init) signatures.push_back(5);
    } else {
      ++others;
      ADD_FAILURE() << "unexpected datagram of " << n << " bytes from " << (from_a ? "A" : "B");
    }
  }
  EXPECT_GE(inits, 1);
  EXPECT_GE(responses, 1);
  // Five pings each way make ten requests and ten replies, hence at least 20.
  EXPECT_GE(transports, 20) << "ten pings each way and their replies";
  EXPECT_GT(h4_values.size(), 1u) << "transport headers are drawn from the range";
  EXPECT_EQ(signatures, (std::vector<int>{1, 2, 3, 4, 5}))
      << "signature packets in order before the initiation";
  EXPECT_EQ(others, 0);
  EXPECT_GT(Field(Get(if_b_), "last_handshake_time_sec"), 0);
  EXPECT_TRUE(Alive(a));
  EXPECT_TRUE(Alive(b));
  if (HasFailure()) {
    std::string sizes;
    for (const auto& d : seen) {
      // Ports both ways and the header field after the transport prefix, so
      // that a datagram the tally passed over can be told apart.
      sizes += std::to_string(d.src_port) + ">" + std::to_string(d.dst_port) + ":" +
               std::to_string(d.payload.size());
      // Thirteen bytes are the nine of the transport prefix and the four of the header.
      if (d.payload.size() >= 13) sizes += "/h" + std::to_string(Le32(&d.payload[9]));
      sizes += " ";
    }
    std::printf("captured: %s\n", sizes.c_str());
  }
}

// One byte of difference in s1 is enough: A sends initiations of 171 bytes where B expects 172.
// Both sides have an endpoint, so each can try and neither may succeed.
TEST_F(EngineInterop, MismatchedObfuscationGivesNoHandshake) {
  pid_t a = StartOurs(ns_a_, if_a_);
  pid_t b = StartOurs(ns_b_, if_b_);
  std::string other(kObfuscation);
  other.replace(other.find("s1=23"), 5, "s1=24");
  ASSERT_EQ(Uapi(if_a_, ObfuscatedSet(key_a_.priv, 51820, key_b_.pub, "10.213.0.2:51821",
                                      "10.214.0.2", kObfuscation)),
            "errno=0\n\n");
  ASSERT_EQ(Uapi(if_b_, ObfuscatedSet(key_b_.priv, 51821, key_a_.pub, "10.213.0.1:51820",
                                      "10.214.0.1", other)),
            "errno=0\n\n");
  AddressUp(ns_a_, if_a_, "10.214.0.1");
  AddressUp(ns_b_, if_b_, "10.214.0.2");
  EXPECT_FALSE(Ping(ns_a_, "10.214.0.2", 2));
  EXPECT_FALSE(Ping(ns_b_, "10.214.0.1", 2));
  // Passes for 0 as well as for the -1 that Field returns when the key is absent.
  EXPECT_LE(Field(Get(if_a_), "last_handshake_time_sec"), 0);
  EXPECT_LE(Field(Get(if_b_), "last_handshake_time_sec"), 0);
  EXPECT_TRUE(Alive(a)) << "a silent peer is no reason to fail";
  EXPECT_TRUE(Alive(b));
  // What cannot work is refused at set time, with the errno wg(8) prints.
  std::string overlap(kObfuscation);
  // The new h2 shares 100500 to 100999 with h1, so a header in there could mean either message
  // type. The expected -22 is EINVAL.
  overlap.replace(overlap.find("h2=200000-200999"), 16, "h2=100500-200999");
  EXPECT_EQ(Uapi(if_a_, ObfuscatedSet(key_a_.priv, 51820, key_b_.pub, "10.213.0.2:51821",
                                      "10.214.0.2", overlap)),
            "errno=-22\n\n");
}

TEST_F(EngineInterop, AnswersLikeAUserspaceDaemon) {
  StartOurs(ns_a_, if_a_);
  EXPECT_EQ(Uapi(if_a_, "set=1\nno_such_key=1\n\n"), "errno=-22\n\n");
  EXPECT_EQ(Uapi(if_a_, "hello\n\n"), "") << "not a request: no answer";
  // A taken port is refused and the old one kept.
  ASSERT_EQ(Uapi(if_a_, "set=1\nlisten_port=40001\n\n"), "errno=0\n\n");
  // The blocker has to sit in the engine's own namespace, because ports are counted per namespace.
  // The -98 expected next is EADDRINUSE.
  const int blocker = UdpSocketIn(ns_a_, 40002);
  ASSERT_GE(blocker, 0);
  EXPECT_EQ(Uapi(if_a_, "set=1\nlisten_port=40002\n\n"), "errno=-98\n\n");
  EXPECT_EQ(Field(Get(if_a_), "listen_port"), 40001);
  Out show = shell("ip netns exec " + ns_a_ + " wg show " + if_a_);
  EXPECT_EQ(show.code, 0) << show.text;
  EXPECT_NE(show.text.find("listening port: 40001"), std::string::npos) << show.text;
  close(blocker);
}

}  // namespace
