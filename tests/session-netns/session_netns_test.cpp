// A whole tunnel session as the desktop program drives it, in network
// namespaces of the test's own: the shipped talvo-tunnel `run` in the client
// namespace, Debian's wireguard-go as the server in the other, `call` as the
// client of the control pipe. Needs root; skips elsewhere.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "dns_responder.h"
#include "platform/testing/shell.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using talvo::platform::testing::eventually;
using talvo::platform::testing::have;
using talvo::platform::testing::Out;
using talvo::platform::testing::shell;
using talvo::platform::testing::trim;

// Starts a program with its output in `log`; with stdinFd, that is its input.
pid_t Spawn(const std::vector<std::string>& args, const std::string& log, int stdinFd = -1) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (stdinFd >= 0) {
    posix_spawn_file_actions_adddup2(&fa, stdinFd, 0);
  } else {
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  }
  posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  pid_t pid = -1;
  if (posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

// Waits up to `limit` for the process to end; its exit code, or -1.
int WaitExit(pid_t pid, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    std::this_thread::sleep_for(20ms);
  }
  return -2;
}

std::string JsonText(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '\n') {
      out += "\\n";
    } else if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

class SessionNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root (network namespaces, a TUN device)";
    if (access("/dev/net/tun", R_OK | W_OK) != 0) GTEST_SKIP() << "no /dev/net/tun";
    for (const char* tool : {"ip", "wg", "wireguard-go", "nft", "ping", "bash"}) {
      if (!have(tool)) GTEST_SKIP() << "needs " << tool;
    }
    tag_ = std::to_string(getpid());
    nsC_ = "tsC" + tag_;
    nsS_ = "tsS" + tag_;
    wg_ = "tsw" + tag_;
    char tmpl[] = "/tmp/session-netns-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    const std::string vc = "tsc" + tag_, vs = "tss" + tag_;
    Out r = shell("ip netns add " + nsC_ + " && ip netns add " + nsS_ + " && ip link add " + vc +
                  " netns " + nsC_ + " type veth peer name " + vs + " netns " + nsS_ +
                  " && ip -n " + nsC_ + " addr add 10.198.0.1/24 dev " + vc + " && ip -n " + nsS_ +
                  " addr add 10.198.0.2/24 dev " + vs + " && ip -n " + nsC_ + " link set lo up" +
                  " && ip -n " + nsS_ + " link set lo up && ip -n " + nsC_ + " link set " + vc +
                  " up && ip -n " + nsS_ + " link set " + vs + " up");
    ASSERT_EQ(r.code, 0) << r.text;
    nsMade_ = true;

    serverPriv_ = trim(shell("wg genkey").text);
    serverPub_ = trim(shell("echo " + serverPriv_ + " | wg pubkey").text);
    clientPriv_ = trim(shell("wg genkey").text);
    clientPub_ = trim(shell("echo " + clientPriv_ + " | wg pubkey").text);
    std::ofstream(dir_ + "/server.key") << serverPriv_ << "\n";
    chmod((dir_ + "/server.key").c_str(), 0600);

    pids_.push_back(Spawn({"ip", "netns", "exec", nsS_, "wireguard-go", "-f", wg_},
                          dir_ + "/wireguard-go.log"));
    ASSERT_TRUE(eventually(
        [&] { return std::filesystem::exists("/var/run/wireguard/" + wg_ + ".sock"); }, 15s));
    r = shell("ip netns exec " + nsS_ + " wg set " + wg_ + " private-key " + dir_ +
              "/server.key listen-port 51820 peer " + clientPub_ +
              " allowed-ips 10.7.0.2/32 && ip -n " + nsS_ + " addr add 10.7.0.1/24 dev " + wg_ +
              " && ip -n " + nsS_ + " link set " + wg_ + " up");
    ASSERT_EQ(r.code, 0) << r.text;

    newPipe();
    game_ = "tvg" + tag_ + ".exe";
    nrpt_ = dir_ + "/nrpt.json";
  }

  void TearDown() override {
    for (pid_t p : pids_) {
      if (p > 0 && kill(p, 0) == 0) {
        kill(p, SIGKILL);
        waitpid(p, nullptr, 0);
      }
    }
    if (nsMade_) {
      for (const auto& ns : {nsC_, nsS_}) shell("ip netns pids " + ns + " | xargs -r kill -9");
      shell("ip netns del " + nsC_ + "; ip netns del " + nsS_);
    }
    std::filesystem::remove("/var/run/wireguard/" + wg_ + ".sock");
    // A killed service leaves its socket file; the test's own go with it.
    std::error_code ec;
    for (const auto& path : sockets_) std::filesystem::remove(path, ec);
    if (!dir_.empty()) {
      if (HasFailure()) {
        for (const char* f : {"/tunnel.log", "/run.out", "/wireguard-go.log", "/parent.out"}) {
          std::printf("--- %s\n%s\n", f, shell("cat " + dir_ + f).text.c_str());
        }
      }
      std::filesystem::remove_all(dir_);
    }
  }

  // A pipe name of its own for the next service: a killed one leaves its
  // socket file behind.
  void newPipe() {
    std::mt19937_64 rng(std::random_device{}());
    char tail[33];
    std::snprintf(tail, sizeof tail, "%08x%016llx%08x", static_cast<unsigned>(getpid()),
                  static_cast<unsigned long long>(rng()), static_cast<unsigned>(rng()));
    pipe_ = std::string("\\\\.\\pipe\\talvo-tunnel-") + tail;
    socket_ = std::string("/run/talvo/talvo-tunnel-") + tail;
    sockets_.push_back(socket_);
  }

  std::string conf(const std::string& endpoint = "10.198.0.2:51820",
                   const std::string& extra = "") const {
    return "[Interface]\nPrivateKey = " + clientPriv_ +
           "\nAddress = 10.7.0.2/32\nDNS = 10.7.0.1\n" + extra +
           "[Peer]\nPublicKey = " + serverPub_ + "\nEndpoint = " + endpoint + "\n";
  }
  std::string startRequest(int grace = 5, int wait = 60) const {
    return startRequestWith(conf(), grace, wait);
  }
  std::string startRequestWith(const std::string& confText, int grace = 5, int wait = 60) const {
    return "{\"cmd\":\"start\",\"conf\":" + JsonText(confText) +
           ",\"game\":{\"id\":\"g1\",\"name\":\"Game\",\"processes\":[\"" + game_ +
           " \"]},\"exitGraceSec\":" + std::to_string(grace) +
           ",\"waitForGameSec\":" + std::to_string(wait) + "}";
  }

  // The service as the desktop program starts it (elevated: here as root),
  // in the client namespace. The stand-in PowerShell that it runs keeps its
  // rules in a table of this test's own, seeded with two game DNS rules and
  // one of someone else's.
  pid_t startService(const std::string& parent, bool withoutResolver = false) {
    std::ofstream(nrpt_)
        << R"({"rules":[)"
        << R"({"name":"{1}","namespace":[".game.example"],"nameServers":["10.9.9.9"],"comment":"talvo"},)"
        << R"({"name":"{2}","namespace":[".other.example"],"nameServers":["10.9.9.9"],"comment":"corp"},)"
        << R"({"name":"{3}","namespace":[".cdn.example"],"nameServers":["10.9.9.9"],"comment":"talvo"})"
        << R"(],"cacheClears":0})";
    std::vector<std::string> args = {"ip", "netns", "exec", nsC_};
    if (withoutResolver) {
      // A machine without systemd-resolved: where this one runs it, the
      // service's own mount namespace (that of `ip netns exec`) hides it.
      args.insert(args.end(), {"sh", "-c",
                               "if [ -d /run/systemd/resolve ]; then mount -t tmpfs none "
                               "/run/systemd/resolve || exit 9; fi; exec \"$@\"",
                               "sh"});
    }
    args.insert(args.end(),
                {"env", "TALVO_PS_NRPT=" + nrpt_, TALVO_TUNNEL_BIN, "run", "--pipe", pipe_,
                 "--parent", parent, "--sid", "S-1-22-1-0", "--log", dir_ + "/tunnel.log"});
    pid_t p = Spawn(args, dir_ + "/run.out");
    pids_.push_back(p);
    EXPECT_TRUE(eventually([&] { return std::filesystem::exists(socket_); }, 10s))
        << "the service never listened";
    return p;
  }
  Out call(const std::string& request) {
    return shell(std::string(TALVO_TUNNEL_BIN) + " call --pipe '" + pipe_ + "' '" + request + "'");
  }
  std::string log() { return shell("cat " + dir_ + "/tunnel.log").text; }

  // Pings the server's tunnel address through the tunnel; the session then
  // says it is connected.
  void pingThroughTheTunnel() {
    Out ping = shell("ip netns exec " + nsC_ + " ping -q -c 3 -i 0.2 -W 2 10.7.0.1");
    EXPECT_EQ(ping.code, 0) << ping.text;
    EXPECT_TRUE(eventually(
        [&] {
          return call("{\"cmd\":\"status\"}").text.find("\"state\":\"connected\"") !=
                 std::string::npos;
        },
        5s));
  }

  // One request straight over the service's socket, without starting a
  // program: as fast as the socket answers. "" when nothing came back.
  std::string rawCall(const std::string& request) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return "";
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::snprintf(sa.sun_path, sizeof sa.sun_path, "%s", socket_.c_str());
    std::string reply;
    if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) {
      const std::string line = request + "\n";
      if (write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size())) {
        char buf[4096];
        for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) {
          reply.append(buf, static_cast<size_t>(n));
          if (reply.back() == '\n') break;
        }
      }
    }
    close(fd);
    return reply;
  }

  // What the client namespace holds: its links, addresses, routes of every
  // table and family, and its nftables rules.
  std::string namespaceState() {
    return shell("ip -n " + nsC_ + " -d link show; ip -n " + nsC_ + " addr show; ip -n " + nsC_ +
                 " route show table all; ip -n " + nsC_ +
                 " -6 route show table all; ip netns exec " + nsC_ + " nft list ruleset")
        .text;
  }

  // Nothing of the session stays in the client namespace.
  void expectNothingLeft() {
    EXPECT_NE(shell("ip -n " + nsC_ + " link show talvo").code, 0) << "the adapter stayed";
    Out routes = shell("ip -n " + nsC_ + " route show; ip -n " + nsC_ + " -6 route show");
    EXPECT_EQ(routes.text.find("talvo"), std::string::npos) << routes.text;
    Out addrs = shell("ip -n " + nsC_ + " addr show");
    EXPECT_EQ(addrs.text.find("10.7.0.2"), std::string::npos) << addrs.text;
    EXPECT_EQ(addrs.text.find("fd74:616c:766f::2"), std::string::npos) << addrs.text;
    Out tables = shell("ip netns exec " + nsC_ + " nft list tables");
    EXPECT_EQ(tables.text.find("talvo"), std::string::npos) << tables.text;
  }

  std::string tag_, nsC_, nsS_, wg_, dir_, pipe_, socket_, game_, nrpt_;
  std::vector<std::string> sockets_;
  std::string serverPriv_, serverPub_, clientPriv_, clientPub_;
  bool nsMade_ = false;
  std::vector<pid_t> pids_;
};

TEST_F(SessionNetns, ASessionComesUpCarriesTrafficAndEndsWithItsGame) {
  pid_t service = startService("0");
  Out st = call("{\"cmd\":\"status\"}");
  EXPECT_EQ(st.code, 0) << st.text;
  EXPECT_NE(st.text.find("\"state\":\"waiting\""), std::string::npos) << st.text;

  Out started = call(startRequest());
  ASSERT_EQ(started.code, 0) << started.text;
  // Connecting, or already connected when the first packet beat the reply.
  ASSERT_EQ(started.text.rfind("{\"ok\":true,\"status\":{\"state\":\"connect", 0), 0u)
      << started.text;
  // The game DNS rules are gone, the others' stay.
  EXPECT_NE(started.text.find("\"dnsModeStopped\":true"), std::string::npos) << started.text;
  std::string table = shell("cat " + nrpt_).text;
  EXPECT_EQ(table.find("\"talvo\""), std::string::npos) << table;
  EXPECT_NE(table.find("\"corp\""), std::string::npos) << table;

  // Routes: everything but the server's address, IPv6 as its two halves.
  Out v4 = shell("ip -n " + nsC_ + " -4 route show dev talvo");
  std::istringstream lines(v4.text);
  int count = 0;
  for (std::string l; std::getline(lines, l);) count += !l.empty();
  EXPECT_EQ(count, 32) << v4.text;
  EXPECT_EQ(v4.text.find("10.198.0.2 "), std::string::npos) << v4.text;
  Out v6 = shell("ip -n " + nsC_ + " -6 route show dev talvo");
  EXPECT_NE(v6.text.find("::/1 "), std::string::npos) << v6.text;
  EXPECT_NE(v6.text.find("8000::/1 "), std::string::npos) << v6.text;
  Out addrs = shell("ip -n " + nsC_ + " addr show dev talvo");
  EXPECT_NE(addrs.text.find("inet 10.7.0.2/32"), std::string::npos) << addrs.text;
  EXPECT_NE(addrs.text.find("inet6 fd74:616c:766f::2/128"), std::string::npos) << addrs.text;
  Out tables = shell("ip netns exec " + nsC_ + " nft list tables");
  EXPECT_NE(tables.text.find("talvo"), std::string::npos) << tables.text;
  // No router advertisements taken, no address probes, IPv6 at 1280.
  Out six = shell("ip netns exec " + nsC_ +
                  " sysctl -n net.ipv6.conf.talvo.accept_ra net.ipv6.conf.talvo.dad_transmits"
                  " net.ipv6.conf.talvo.mtu");
  EXPECT_EQ(six.text, "0\n0\n1280\n");

  // Traffic through the tunnel, counted.
  pingThroughTheTunnel();
  st = call("{\"cmd\":\"status\"}");
  EXPECT_EQ(st.text.find("\"rxBytes\":0,"), std::string::npos) << st.text;
  EXPECT_EQ(st.text.find("\"txBytes\":0,"), std::string::npos) << st.text;

  // IPv6 is refused at once, not left to time out.
  auto t0 = std::chrono::steady_clock::now();
  Out v6conn =
      shell("ip netns exec " + nsC_ + " timeout 10 bash -c 'exec 3<>/dev/tcp/2001:db8::1/80'");
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_NE(v6conn.code, 0);
  EXPECT_NE(v6conn.text.find("refused"), std::string::npos) << v6conn.text;
  EXPECT_LT(took, 3s);
  st = call("{\"cmd\":\"status\"}");
  EXPECT_EQ(st.text.find("\"rejectedIpv6\":0,"), std::string::npos) << st.text;

  // The game: a copied program under the game's executable name.
  const std::string exe = dir_ + "/" + game_;
  ASSERT_EQ(shell("cp /bin/sleep " + exe).code, 0);
  pid_t game = Spawn({exe, "600"}, dir_ + "/game.out");
  pids_.push_back(game);
  EXPECT_TRUE(eventually(
      [&] {
        return call("{\"cmd\":\"status\"}").text.find("\"gameRunning\":true") != std::string::npos;
      },
      8s));
  kill(game, SIGKILL);
  waitpid(game, nullptr, 0);
  EXPECT_TRUE(eventually(
      [&] {
        return call("{\"cmd\":\"status\"}").text.find("\"autoStopInSec\":") != std::string::npos;
      },
      5s));
  // The grace (5 s) and a watch period later the session stops by itself.
  EXPECT_TRUE(eventually(
      [&] {
        Out s = call("{\"cmd\":\"status\"}");
        return s.text.find("\"state\":\"stopped\",\"stopReason\":\"game_exited\"") !=
               std::string::npos;
      },
      12s))
      << log();
  EXPECT_EQ(WaitExit(service, 10s), 0);
  expectNothingLeft();
  std::string text = log();
  EXPECT_NE(text.find("session up: game=g1 processes=[" + game_ +
                      " ] address=10.7.0.2 endpoint=10.198.0.2:51820 mtu=1280"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("auto stop: game_exited"), std::string::npos) << text;
  EXPECT_NE(text.find("dns mode rules removed: 2"), std::string::npos) << text;
}

TEST_F(SessionNetns, ADeviceCalledTalvoThatIsThereAlreadyIsNeverTakenOver) {
  // A persistent TUN device of someone else's, up, with an address and a
  // route (as `ip tuntap add` leaves it, or another program).
  Out made = shell("ip -n " + nsC_ + " tuntap add name talvo mode tun && ip -n " + nsC_ +
                   " addr add 10.55.0.1/24 dev talvo && ip -n " + nsC_ +
                   " link set talvo up && ip -n " + nsC_ + " route add 10.56.0.0/16 dev talvo");
  ASSERT_EQ(made.code, 0) << made.text;
  pid_t service = startService("0");
  // The network link's own IPv6 link-local address settles first, or its
  // arrival would show as a change.
  EXPECT_TRUE(eventually(
      [&] {
        Out a = shell("ip -n " + nsC_ + " -6 addr show dev tsc" + tag_);
        return a.text.find("fe80") != std::string::npos &&
               a.text.find("tentative") == std::string::npos &&
               shell("ip -n " + nsC_ + " -6 route show table local").text.find("fe80") !=
                   std::string::npos;
      },
      10s));
  const std::string before = namespaceState();
  const std::string rules = shell("cat " + nrpt_).text;

  Out started = call(startRequest());
  EXPECT_EQ(started.text,
            "{\"detail\":\"adapter: an interface named talvo exists already, not made by this "
            "session\",\"error\":\"adapter\",\"ok\":false}\n")
      << log();
  // Exactly as it was, and nothing else changed: not the namespace, not the
  // game DNS rules.
  EXPECT_EQ(namespaceState(), before);
  EXPECT_EQ(shell("cat " + nrpt_).text, rules);
  EXPECT_NE(log().find("start failed: adapter: an interface named talvo exists already"),
            std::string::npos)
      << log();
  call("{\"cmd\":\"stop\"}");
  EXPECT_EQ(WaitExit(service, 15s), 0);
  EXPECT_EQ(namespaceState(), before);
}

TEST_F(SessionNetns, WithIpv6TurnedOffASessionCarriesIpv4WithoutIpv6) {
  // Turned off for the whole machine, or for the links made from now on.
  for (const std::string which : {"all", "default"}) {
    SCOPED_TRACE(which);
    Out off =
        shell("ip netns exec " + nsC_ + " sysctl -qw net.ipv6.conf." + which + ".disable_ipv6=1");
    ASSERT_EQ(off.code, 0) << off.text;
    newPipe();
    pid_t service = startService("0");
    Out started = call(startRequest());
    ASSERT_EQ(started.text.rfind("{\"ok\":true,\"status\":{\"state\":\"connect", 0), 0u)
        << started.text << log();
    Out addrs = shell("ip -n " + nsC_ + " addr show dev talvo");
    EXPECT_NE(addrs.text.find("inet 10.7.0.2/32"), std::string::npos) << addrs.text;
    EXPECT_EQ(addrs.text.find("inet6"), std::string::npos) << addrs.text;
    EXPECT_EQ(shell("ip -n " + nsC_ + " -6 route show dev talvo").text, "");
    pingThroughTheTunnel();
    EXPECT_NE(log().find("ipv6: off on this machine; the adapter gets no IPv6 address or routes"),
              std::string::npos)
        << log();
    call("{\"cmd\":\"stop\"}");
    EXPECT_EQ(WaitExit(service, 15s), 0);
    expectNothingLeft();
    shell("ip netns exec " + nsC_ + " sysctl -qw net.ipv6.conf.all.disable_ipv6=0" +
          " net.ipv6.conf.default.disable_ipv6=0");
    shell("rm -f " + dir_ + "/tunnel.log");
  }
}

TEST_F(SessionNetns, NoStatusSaysStoppedWhileTheAdapterExists) {
  startService("0");
  Out started = call(startRequest());
  ASSERT_EQ(started.text.rfind("{\"ok\":true", 0), 0u) << started.text << log();
  Out ping = shell("ip netns exec " + nsC_ + " ping -q -c 1 -W 2 10.7.0.1");
  EXPECT_EQ(ping.code, 0) << ping.text;
  ASSERT_EQ(rawCall("{\"cmd\":\"stop\"}"), "{\"ok\":true}\n");
  int stopping = 0, stopped = 0;
  for (int i = 0; i < 100000 && stopped < 5; ++i) {
    std::string st = rawCall("{\"cmd\":\"status\"}");
    if (st.find("\"state\":\"stopping\"") != std::string::npos) {
      ++stopping;
    } else if (st.find("\"state\":\"stopped\"") != std::string::npos) {
      ++stopped;
      Out link = shell("ip -n " + nsC_ + " link show talvo");
      EXPECT_NE(link.code, 0) << "stopped while the adapter exists: " << link.text;
    } else if (st.empty()) {
      break;  // the service has gone
    }
  }
  EXPECT_GT(stopped, 0);
  expectNothingLeft();
  std::printf("status answers during the stop: %d stopping, then stopped\n", stopping);
}

TEST_F(SessionNetns, TheParentsExitEndsTheSessionAndOthersGetNoAnswer) {
  // The parent is a shell that, told to, turns into the client itself (exec
  // keeps its process id), sends the start, and ends with it.
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t parent = Spawn({"bash", "-c",
                        std::string("read -r line; exec ") + TALVO_TUNNEL_BIN + " call --pipe '" +
                            pipe_ + "' \"$line\""},
                       dir_ + "/parent.out", fds[0]);
  close(fds[0]);
  pids_.push_back(parent);
  pid_t service = startService(std::to_string(parent));

  // The service reads a refused client's request and closes without an
  // answer: the client reads the end of the stream.
  Out other = call("{\"cmd\":\"status\"}");
  EXPECT_EQ(other.code, 1);
  EXPECT_NE(other.text.find(R"({"error":"read: EOF","ok":false})"), std::string::npos)
      << other.text;
  EXPECT_TRUE(
      eventually([&] { return log().find("refused pipe client pid=") != std::string::npos; }, 2s));

  std::string line = startRequest() + "\n";
  ASSERT_EQ(write(fds[1], line.data(), line.size()), static_cast<ssize_t>(line.size()));
  close(fds[1]);
  EXPECT_EQ(WaitExit(parent, 20s), 0);
  std::string answer = shell("cat " + dir_ + "/parent.out").text;
  EXPECT_NE(answer.find("{\"ok\":true,\"status\":"), std::string::npos) << answer;
  // With the parent gone the session ends and the service exits.
  EXPECT_EQ(WaitExit(service, 15s), 0);
  std::string text = log();
  EXPECT_NE(text.find("session up: "), std::string::npos) << text;
  EXPECT_NE(text.find("stopped: parent_exited"), std::string::npos) << text;
  expectNothingLeft();
}

TEST_F(SessionNetns, AKilledServiceLeavesNothingBehind) {
  pid_t service = startService("0");
  Out started = call(startRequest());
  ASSERT_NE(started.text.find("\"ok\":true"), std::string::npos) << started.text;
  ASSERT_EQ(shell("ip -n " + nsC_ + " link show talvo").code, 0);
  kill(service, SIGKILL);
  WaitExit(service, 5s);
  // The kernel takes the TUN interface (with its addresses and routes) and
  // the table owned by the service's netlink socket.
  EXPECT_TRUE(
      eventually([&] { return shell("ip -n " + nsC_ + " link show talvo").code != 0; }, 3s));
  expectNothingLeft();
}

// What `getent hosts` of a name answers in the client namespace with the
// test's own resolver configuration, bind-mounted over /etc/resolv.conf in
// a mount namespace of that command's own (that of `ip netns exec`).
class Resolving : public SessionNetns {
 protected:
  void SetUp() override {
    SessionNetns::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    if (!have("getent") || !have("mount")) GTEST_SKIP() << "needs getent and mount";
    resolvConf_ = dir_ + "/resolv.conf";
    std::ofstream(resolvConf_) << "nameserver 10.198.0.2\noptions timeout:2 attempts:2\n";
    // The network's own resolver (as a home router is) and the tunnel's.
    outside_ = std::make_unique<session_test::DnsResponder>(
        nsS_, "10.198.0.2",
        std::map<std::string, std::string>{{"outside.talvo.test", "192.0.2.10"}});
    inside_ = std::make_unique<session_test::DnsResponder>(
        nsS_, "10.7.0.1", std::map<std::string, std::string>{{"inside.talvo.test", "192.0.2.20"}});
    ASSERT_TRUE(outside_->start()) << outside_->why();
    ASSERT_TRUE(inside_->start()) << inside_->why();
    // Every DNS packet that leaves the client over the network, whatever
    // its address, counted where it arrives.
    std::ofstream(dir_ + "/count.nft")
        << "table inet dnscount {\n"
           "  chain in { type filter hook prerouting priority -300;\n"
           "    iifname \"tss" +
               tag_ +
               "\" meta l4proto { udp, tcp } th dport 53 counter\n"
               "  }\n"
               "}\n";
    Out r = shell("ip netns exec " + nsS_ + " nft -f " + dir_ + "/count.nft");
    ASSERT_EQ(r.code, 0) << r.text;
  }
  void TearDown() override {
    if (outside_) outside_->stop();
    if (inside_) inside_->stop();
    SessionNetns::TearDown();
  }

  Out resolve(const std::string& name) {
    return shell("ip netns exec " + nsC_ + " sh -c 'mount --bind " + resolvConf_ +
                 " /etc/resolv.conf && exec getent hosts " + name + "'");
  }
  // DNS packets that reached the server side over the network.
  long dnsPackets() {
    Out r = shell("ip netns exec " + nsS_ + " nft list table inet dnscount");
    auto at = r.text.find("packets ");
    return at == std::string::npos ? -1 : std::stol(r.text.substr(at + 8));
  }
  // Resolution as it is without a session: the network's resolver answers.
  void expectResolutionAsBefore() {
    const int before = outside_->queries();
    Out out = resolve("outside.talvo.test");
    EXPECT_EQ(out.code, 0) << out.text;
    EXPECT_NE(out.text.find("192.0.2.10"), std::string::npos) << out.text;
    EXPECT_GT(outside_->queries(), before);
    EXPECT_NE(resolve("inside.talvo.test").code, 0);
  }
  // During a session: the tunnel's server answers, and nothing else hears.
  void expectResolutionThroughTheTunnel() {
    const int outsideBefore = outside_->queries(), insideBefore = inside_->queries();
    const long packetsBefore = dnsPackets();
    Out in = resolve("inside.talvo.test");
    EXPECT_EQ(in.code, 0) << in.text << log();
    EXPECT_NE(in.text.find("192.0.2.20"), std::string::npos) << in.text;
    // The network's own name is not known to the tunnel's server.
    EXPECT_NE(resolve("outside.talvo.test").code, 0);
    EXPECT_GT(inside_->queries(), insideBefore);
    EXPECT_EQ(outside_->queries(), outsideBefore);
    EXPECT_EQ(dnsPackets(), packetsBefore);
  }

  std::string resolvConf_;
  std::unique_ptr<session_test::DnsResponder> outside_, inside_;
};

TEST_F(Resolving, WithoutAResolverServiceNamesResolveThroughTheTunnelAndComeBack) {
  expectResolutionAsBefore();
  EXPECT_EQ(dnsPackets(), outside_->queries()) << "the counter counts what the server hears";

  // A session that ends by a stop.
  pid_t service = startService("0", true);
  Out started = call(startRequest());
  ASSERT_EQ(started.text.rfind("{\"ok\":true", 0), 0u) << started.text;
  EXPECT_NE(log().find("dns: no resolver service runs here; the machine's DNS goes to 10.7.0.1 "
                       "through the tunnel"),
            std::string::npos)
      << log();
  expectResolutionThroughTheTunnel();
  Out stopped = call("{\"cmd\":\"stop\"}");
  EXPECT_EQ(stopped.code, 0) << stopped.text;
  EXPECT_EQ(WaitExit(service, 15s), 0);
  expectNothingLeft();
  expectResolutionAsBefore();

  // A session whose service is killed.
  newPipe();
  service = startService("0", true);
  started = call(startRequest());
  ASSERT_EQ(started.text.rfind("{\"ok\":true", 0), 0u) << started.text;
  expectResolutionThroughTheTunnel();
  kill(service, SIGKILL);
  WaitExit(service, 5s);
  EXPECT_TRUE(
      eventually([&] { return shell("ip -n " + nsC_ + " link show talvo").code != 0; }, 3s));
  expectNothingLeft();
  expectResolutionAsBefore();
}

// A stub resolver on loopback named in resolv.conf (dnsmasq, unbound): its
// clients' queries stay on loopback, its own upstream queries go through
// the tunnel during a session.
TEST_F(Resolving, ALoopbackResolversQueriesGoThroughTheTunnel) {
  session_test::DnsResponder stub(nsC_, "127.0.0.1", {});
  stub.forwardTo("10.198.0.2");
  ASSERT_TRUE(stub.start()) << stub.why();
  std::ofstream(resolvConf_) << "nameserver 127.0.0.1\noptions timeout:2 attempts:2\n";
  expectResolutionAsBefore();
  pid_t service = startService("0", true);
  Out started = call(startRequest());
  ASSERT_EQ(started.text.rfind("{\"ok\":true", 0), 0u) << started.text;
  const int stubBefore = stub.queries();
  expectResolutionThroughTheTunnel();
  EXPECT_GT(stub.queries(), stubBefore) << "the queries went to the stub";
  call("{\"cmd\":\"stop\"}");
  EXPECT_EQ(WaitExit(service, 15s), 0);
  expectNothingLeft();
  expectResolutionAsBefore();
  stub.stop();
}

TEST_F(SessionNetns, AnMtuUnderTheIpv6MinimumHoldsForIpv4AndIpv6StaysRefused) {
  pid_t service = startService("0");
  Out started = call(startRequestWith(conf("10.198.0.2:51820", "MTU = 1200\n")));
  ASSERT_EQ(started.text.rfind("{\"ok\":true", 0), 0u) << started.text << log();
  Out link = shell("ip -n " + nsC_ + " link show talvo");
  EXPECT_NE(link.text.find("mtu 1280 "), std::string::npos) << link.text;
  Out routes = shell("ip -n " + nsC_ + " -4 route show dev talvo");
  EXPECT_NE(routes.text.find("mtu 1200"), std::string::npos) << routes.text;
  Out addrs = shell("ip -n " + nsC_ + " addr show dev talvo");
  EXPECT_NE(addrs.text.find("inet6 fd74:616c:766f::2/128"), std::string::npos) << addrs.text;

  // 1200 bytes of IPv4 pass, without being cut; one more is refused here.
  Out fits = shell("ip netns exec " + nsC_ + " ping -q -c 2 -i 0.2 -W 2 -M do -s 1172 10.7.0.1");
  EXPECT_EQ(fits.code, 0) << fits.text;
  Out over = shell("ip netns exec " + nsC_ + " ping -c 1 -W 2 -M do -s 1173 10.7.0.1");
  EXPECT_NE(over.code, 0) << over.text;
  EXPECT_NE(over.text.find("mtu=1200"), std::string::npos)
      << over.text << shell("ip -n " + nsC_ + " route get 10.7.0.1").text;

  auto t0 = std::chrono::steady_clock::now();
  Out v6conn =
      shell("ip netns exec " + nsC_ + " timeout 10 bash -c 'exec 3<>/dev/tcp/2001:db8::1/80'");
  EXPECT_NE(v6conn.text.find("refused"), std::string::npos) << v6conn.text;
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);

  EXPECT_NE(log().find("endpoint=10.198.0.2:51820 mtu=1200"), std::string::npos) << log();
  call("{\"cmd\":\"stop\"}");
  EXPECT_EQ(WaitExit(service, 15s), 0);
  expectNothingLeft();
}

TEST_F(SessionNetns, AnIpv4MappedEndpointConnects) {
  pid_t service = startService("0");
  Out started = call(startRequestWith(conf("[::ffff:10.198.0.2]:51820")));
  ASSERT_EQ(started.text.rfind("{\"ok\":true", 0), 0u) << started.text << log();
  EXPECT_NE(started.text.find("\"endpoint\":\"10.198.0.2:51820\""), std::string::npos)
      << started.text;
  // The routes leave the server's IPv4 address outside the tunnel.
  Out v4 = shell("ip -n " + nsC_ + " -4 route show dev talvo");
  EXPECT_EQ(v4.text.find("10.198.0.2 "), std::string::npos) << v4.text;
  pingThroughTheTunnel();
  call("{\"cmd\":\"stop\"}");
  EXPECT_EQ(WaitExit(service, 15s), 0);
  expectNothingLeft();
}

// What games send in one tick: a burst of datagrams back to back, and
// messages that IP fragments (the tunnel's MTU is 1280). Each arrives
// whole at the server's side, none lost on the way into the tunnel.
TEST_F(SessionNetns, AGamesBurstAndAFragmentedDatagramArriveWhole) {
  pid_t service = startService("0");
  Out started = call(startRequest());
  ASSERT_EQ(started.text.rfind("{\"ok\":true", 0), 0u) << started.text << log();
  Out ping = shell("ip netns exec " + nsC_ + " ping -q -c 2 -i 0.2 -W 2 10.7.0.1");
  ASSERT_EQ(ping.code, 0) << ping.text;

  struct Case {
    const char* what;
    int count, size;
  };
  const Case cases[] = {{"64 datagrams of 200 bytes", 64, 200},
                        {"one datagram of 30,000 bytes", 1, 30000},
                        {"three of 30,000 bytes", 3, 30000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string out = dir_ + "/gametraffic.out";
    std::filesystem::remove(out);
    pid_t receiver = Spawn({"ip", "netns", "exec", nsS_, GAMETRAFFIC_BIN, "recv", "10.7.0.1",
                            "9000", std::to_string(c.count), "10"},
                           out);
    pids_.push_back(receiver);
    ASSERT_TRUE(eventually(
        [&] { return shell("cat " + out).text.find("ready") != std::string::npos; }, 5s));
    Out sent = shell("ip netns exec " + nsC_ + " " + GAMETRAFFIC_BIN + " send 10.7.0.1 9000 " +
                     std::to_string(c.count) + " " + std::to_string(c.size) + " 1 0");
    ASSERT_EQ(sent.code, 0) << sent.text;
    ASSERT_EQ(WaitExit(receiver, 15s), 0);
    const std::string text = shell("cat " + out).text;
    EXPECT_NE(
        text.find("delivered " + std::to_string(c.count) + "/" + std::to_string(c.count) + " "),
        std::string::npos)
        << text << log();
  }
  call("{\"cmd\":\"stop\"}");
  EXPECT_EQ(WaitExit(service, 15s), 0);
  expectNothingLeft();
}

// `vpns` as the desktop program runs it, against what the kernel's route
// lookup chooses: two VPN adapters (wireguard-go's TUN devices), one routed
// as wg-quick does (its default route in a table of its own behind policy
// rules), one whose default route loses to the network's.
TEST_F(SessionNetns, VpnsNamesThePolicyRoutedVpnAndNotOneThatLoses) {
  const std::string pol = "tvpol" + tag_, lose = "tvlose" + tag_;
  for (const std::string& dev : {pol, lose}) {
    pids_.push_back(Spawn({"ip", "netns", "exec", nsC_, "wireguard-go", "-f", dev},
                          dir_ + "/wireguard-go.log"));
    // Killed at the end, wireguard-go leaves its control socket behind.
    sockets_.push_back("/var/run/wireguard/" + dev + ".sock");
  }
  ASSERT_TRUE(eventually(
      [&] {
        return shell("ip -n " + nsC_ + " link show " + pol).code == 0 &&
               shell("ip -n " + nsC_ + " link show " + lose).code == 0;
      },
      15s));
  const std::string c = "ip -n " + nsC_ + " ";
  Out r = shell(c + "link set " + pol + " up && " + c + "link set " + lose + " up && " + c +
                "route add default via 10.198.0.2 metric 100 && " + c + "route add default dev " +
                lose + " metric 500 && " + c + "route add default dev " + pol + " table 51820 && " +
                c + "rule add not fwmark 51820 table 51820 pref 32000 && " + c +
                "rule add table main suppress_prefixlength 0 pref 31999");
  ASSERT_EQ(r.code, 0) << r.text;
  Out chosen = shell(c + "route get 9.9.9.9");
  EXPECT_NE(chosen.text.find("dev " + pol), std::string::npos) << chosen.text;

  Out vpns = shell("ip netns exec " + nsC_ + " " + TALVO_TUNNEL_BIN + " vpns");
  EXPECT_EQ(vpns.code, 0) << vpns.text;
  EXPECT_EQ(vpns.text, "{\"vpns\":[\"" + pol + "\"]}\n");

  // Without its rules the policy-routed one holds nothing, and the network's
  // default route wins over the other.
  r = shell(c + "rule del pref 32000 && " + c + "rule del pref 31999");
  ASSERT_EQ(r.code, 0) << r.text;
  vpns = shell("ip netns exec " + nsC_ + " " + TALVO_TUNNEL_BIN + " vpns");
  EXPECT_EQ(vpns.text, "{\"vpns\":[]}\n");
}

TEST(SessionSelftest, PassesThroughTheProgram) {
  Out r = shell(std::string(TALVO_TUNNEL_BIN) + " selftest");
  EXPECT_EQ(r.code, 0) << r.text;
  EXPECT_NE(r.text.find("params: map["), std::string::npos) << r.text;
  EXPECT_NE(r.text.find("IPv6 refused locally (TCP RST), nothing leaked into the tunnel\n"
                        "{\"ok\":true}\n"),
            std::string::npos)
      << r.text;
}

}  // namespace
