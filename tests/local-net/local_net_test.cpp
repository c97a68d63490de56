// The local run's network side: the DNS answers and control lines on their
// own, and, as root, `scripts/local/net up` inside an outer network
// namespace of the test's own (so that nothing touches this machine's
// network): a device registered on the control socket reaches the server
// through the obfuscated tunnel (ping, DNS, the stand-in game's traffic),
// the DNS server answers from the host side, another user cannot reach the
// control socket, and `down` leaves nothing, also after a failed `up`.

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "platform/testing/shell.h"
#include "tools/local-service/dns_answer.h"
#include "tools/local-service/peer_command.h"

namespace {

using namespace std::chrono_literals;
using talvo::local::Ipv4;
using talvo::platform::testing::eventually;
using talvo::platform::testing::have;
using talvo::platform::testing::Out;
using talvo::platform::testing::shell;
using talvo::platform::testing::trim;

std::vector<uint8_t> query(const std::string& name, uint16_t type, uint16_t flags = 0x0100) {
  std::vector<uint8_t> q = {
      0x12, 0x34, static_cast<uint8_t>(flags >> 8), static_cast<uint8_t>(flags), 0, 1, 0, 0, 0, 0,
      0,    0};
  std::stringstream in(name);
  std::string label;
  while (std::getline(in, label, '.')) {
    q.push_back(static_cast<uint8_t>(label.size()));
    q.insert(q.end(), label.begin(), label.end());
  }
  q.insert(q.end(), {0, static_cast<uint8_t>(type >> 8), static_cast<uint8_t>(type), 0, 1});
  return q;
}

const std::vector<std::string> kZones = {"ea.com", "riotgames.com"};
const Ipv4 kOwn = {10, 239, 7, 2};

TEST(LocalDnsAnswer, AnswersTheZonesAlone) {
  struct Case {
    std::string name;
    uint16_t type;
    int rcode;
    int answers;
  } cases[] = {
      {"accounts.ea.com", 1, 0, 1},    // under a zone
      {"ea.com", 1, 0, 1},             // the zone itself
      {"Accounts.EA.Com", 1, 0, 1},    // names are case-blind
      {"a.b.riotgames.com", 1, 0, 1},  // deeper
      {"accounts.ea.com", 28, 0, 0},   // AAAA: the name exists, no such record
      {"notea.com", 1, 5, 0},          // a suffix that is no label boundary
      {"example.org", 1, 5, 0},        // not ours: refused
      {"com", 1, 5, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " type " + std::to_string(c.type));
    const auto q = query(c.name, c.type);
    const auto a = talvo::local::dnsAnswer(q, kZones, kOwn);
    ASSERT_GE(a.size(), q.size());
    EXPECT_EQ(a[0], 0x12);  // the query's id
    EXPECT_EQ(a[1], 0x34);
    EXPECT_TRUE(a[2] & 0x80);  // a response
    EXPECT_TRUE(a[2] & 0x01);  // recursion desired, as asked
    EXPECT_EQ(a[3] & 0x0F, c.rcode);
    EXPECT_EQ(a[7], c.answers);
    if (c.answers) {
      ASSERT_EQ(a.size(), q.size() + 16);
      EXPECT_EQ(std::vector<uint8_t>(a.end() - 4, a.end()),
                std::vector<uint8_t>(kOwn.begin(), kOwn.end()));
    } else {
      EXPECT_EQ(a.size(), q.size());
    }
  }
}

TEST(LocalDnsAnswer, IgnoresWhatIsNoSingleQuery) {
  auto two = query("ea.com", 1);
  two[5] = 2;
  auto truncatedLabel = query("accounts.ea.com", 1);
  truncatedLabel.resize(16);
  auto longLabel = query("ea.com", 1);
  longLabel[12] = 64;
  const std::vector<std::vector<uint8_t>> bad = {
      {},
      {0x12, 0x34, 0x01},
      query("ea.com", 1, 0x8100),  // a response, not a query
      query("ea.com", 1, 0x2900),  // an update, not a query
      two,
      truncatedLabel,
      longLabel,
  };
  for (size_t i = 0; i < bad.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(talvo::local::dnsAnswer(bad[i], kZones, kOwn).empty());
  }
}

TEST(LocalPeerCommand, ChecksEveryLine) {
  const Ipv4 net = {10, 66, 0, 0};
  const std::string key = "aGVsbG8gd29ybGQgaGVsbG8gd29ybGQgaGVsbG8hISE=";  // 32 bytes
  struct Case {
    std::string line;
    std::string error;  // empty: accepted
    std::string address;
  } cases[] = {
      {"add " + key + " 10.66.0.2/32", "", "10.66.0.2"},
      {"add " + key + " 10.66.0.254/32\r", "", "10.66.0.254"},
      {"add " + key + " 10.66.0.2", "address must be a /32", ""},
      {"add " + key + " 10.66.0.0/24", "address must be a /32", ""},
      {"add " + key + " 10.67.0.2/32", "address outside the client network", ""},
      {"add " + key + " 10.66.0.1/32", "address reserved in the client network", ""},
      {"add " + key + " 10.66.0.0/32", "address reserved in the client network", ""},
      {"add " + key + " 10.66.0.255/32", "address reserved in the client network", ""},
      {"add " + key + " 010.66.0.2/32", "bad address", ""},
      {"add " + key + " 10.66.0.2x/32", "bad address", ""},
      {"add short 10.66.0.2/32", "bad key", ""},
      {"add " + key, "unknown command", ""},
      {"add " + key + " 10.66.0.2/32 extra", "unknown command", ""},
      {"remove " + key, "", ""},
      {"remove nokey", "bad key", ""},
      {"stats", "", ""},
      {"", "unknown command", ""},
      {"drop all", "unknown command", ""},
      {"add " + key + " 10.66.0.2/32" + std::string(300, ' '), "line too long", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto cmd = talvo::local::parsePeerCommand(c.line, net, 24);
    if (c.error.empty()) {
      ASSERT_TRUE(cmd.ok()) << cmd.error().text;
      EXPECT_EQ(cmd->address, c.address);
      if (!c.address.empty()) {
        EXPECT_EQ(tunnel::base64(cmd->key.data(), 32), key);
      }
    } else {
      ASSERT_FALSE(cmd.ok());
      EXPECT_EQ(cmd.error().text, c.error);
    }
  }
}

TEST(LocalPeerCommand, StatsNeverShowTheServersKey) {
  const std::string priv(64, 'a');
  const std::string peer = "01" + std::string(62, '0');
  const std::string get = "private_key=" + priv + "\nlisten_port=51820\njc=4\npublic_key=" + peer +
                          "\nendpoint=10.239.0.1:40000\nlast_handshake_time_sec=1700000000\n"
                          "rx_bytes=148\ntx_bytes=92\nallowed_ip=10.66.0.2/32\n";
  const std::string text = talvo::local::statsText(get, {{"10.66.0.2", 7}});
  uint8_t k[32] = {1};
  EXPECT_EQ(text, "peer " + tunnel::base64(k, 32) +
                      " 10.66.0.2/32 rx=148 tx=92 handshake=1700000000\ngame 10.66.0.2 7\n");
  EXPECT_EQ(text.find(priv), std::string::npos);
}

// ---- as root, in an outer namespace of the test's own ----

std::string q(const std::string& s) { return "'" + s + "'"; }

uid_t freeUid() {
  uid_t u = 62000 + static_cast<uid_t>(getpid() % 3000);
  while (getpwuid(u) != nullptr) ++u;
  return u;
}

class LocalNet : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root (network namespaces, a TUN device)";
    if (access("/dev/net/tun", R_OK | W_OK) != 0) GTEST_SKIP() << "no /dev/net/tun";
    for (const char* tool : {"ip", "ping", "getent", "unshare", "nsenter", "setsid", "sha256sum"})
      if (!have(tool)) GTEST_SKIP() << "needs " << tool;
    outer_ = "tlvo" + std::to_string(getpid());
    ASSERT_EQ(shell("ip netns add " + outer_ + " && ip -n " + outer_ + " link set lo up").code, 0);
    char tmpl[] = "/tmp/local-net-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    state_ = dir_ + "/state";
    uid_ = freeUid();
    ASSERT_EQ(mkdir(state_.c_str(), 0700), 0);
    ASSERT_EQ(chown(state_.c_str(), uid_, uid_), 0);
    chmod(dir_.c_str(), 0755);
  }
  void TearDown() override {
    if (outer_.empty()) return;
    if (HasFailure())
      std::printf("--- server log\n%s\n", shell("cat /run/talvo-local-*/server.log").text.c_str());
    net("down");
    shell("ip netns pids " + outer_ + " | xargs -r kill -9");
    shell("ip netns del " + outer_);
    std::filesystem::remove_all(dir_);
  }

  // In the outer network namespace alone: `ip netns exec` would give it a
  // mount namespace of its own too, where the namespaces that `net` names
  // would not be seen by the next command.
  Out net(const std::string& verb, const std::string& env = "") {
    return shell("nsenter --net=/run/netns/" + outer_ + " env SUDO_UID=" + std::to_string(uid_) +
                 " SUDO_GID=" + std::to_string(uid_) +
                 " TALVO_LOCAL_SERVER=" + q(env.empty() ? TALVO_LOCAL_SERVER_BIN : env) +
                 " " TALVO_SCRIPTS "/local/net " + verb + " " + q(state_));
  }
  Out inOuter(const std::string& cmd) { return shell("ip netns exec " + outer_ + " " + cmd); }

  // Name lookups through glibc with this nameserver alone, as any program
  // makes them (a mount namespace of its own holds the files).
  Out lookup(const std::string& server, const std::string& name) {
    std::ofstream(dir_ + "/resolv.conf")
        << "nameserver " << server << "\noptions timeout:2 attempts:1\n";
    std::ofstream(dir_ + "/nsswitch.conf") << "hosts: dns\n";
    return inOuter("unshare -m sh -c " +
                   q("mount --bind " + dir_ + "/resolv.conf /etc/resolv.conf && mount --bind " +
                     dir_ + "/nsswitch.conf /etc/nsswitch.conf && getent ahostsv4 " + name));
  }

  // Nothing of the run: no namespace, no veth, no server, no files.
  void expectNothingLeft(const std::string& id) {
    EXPECT_EQ(shell("ip netns list | grep -c talvo-local-" + id).text, "0\n");
    EXPECT_EQ(inOuter("ip -o link show | grep -c tlvh").text, "0\n");
    EXPECT_EQ(shell("pgrep -f -- '[-]-state " + state_ + "' | wc -l").text, "0\n");
    EXPECT_FALSE(std::filesystem::exists(state_ + "/net.json"));
    EXPECT_FALSE(std::filesystem::exists(state_ + "/peer.sock"));
    EXPECT_FALSE(std::filesystem::exists("/run/talvo-local-" + id));
  }

  std::string id() {
    return trim(shell("printf %s " + q(state_) + " | sha256sum | cut -c1-8").text);
  }

  std::string outer_, dir_, state_;
  uid_t uid_ = 0;
};

// What the control socket answers `line` when `uid` asks (the lines up to
// and with "ok" or an error), or "" when it cannot connect.
std::string askAs(uid_t uid, const std::string& path, const std::string& line) {
  int p[2];
  if (pipe(p) != 0) return "";
  pid_t pid = fork();
  if (pid == 0) {
    close(p[0]);
    if (setgid(uid) != 0 || setuid(uid) != 0) _exit(3);
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::snprintf(sa.sun_path, sizeof sa.sun_path, "%s", path.c_str());
    if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) _exit(1);
    (void)!write(fd, line.data(), line.size());
    std::string got;
    char buf[512];
    ssize_t n;
    while (got.find("ok\n") == std::string::npos && got.find("error") == std::string::npos &&
           (n = read(fd, buf, sizeof buf)) > 0)
      got.append(buf, static_cast<size_t>(n));
    (void)!write(p[1], got.data(), got.size());
    _exit(0);
  }
  close(p[1]);
  std::string out;
  char buf[512];
  ssize_t n;
  while ((n = read(p[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  close(p[0]);
  waitpid(pid, nullptr, 0);
  return out;
}

TEST_F(LocalNet, UpServesTheTunnelAndDnsDownLeavesNothing) {
  Out up = net("up");
  ASSERT_EQ(up.code, 0) << up.text;

  std::ifstream in(state_ + "/net.json");
  std::stringstream text;
  text << in.rdbuf();
  const auto j = nlohmann::json::parse(text.str(), nullptr, false);
  ASSERT_FALSE(j.is_discarded()) << text.str();
  for (const char* k : {"dnsServer", "endpoint", "serverPublicKey", "jc", "jmin", "jmax", "s1",
                        "s2", "h1", "h2", "h3", "h4", "serverTunnelAddress", "tunnelDns",
                        "clientNetwork", "peerSocket", "zones", "gamePort"})
    EXPECT_TRUE(j.contains(k)) << k;
  const std::string dns = j.value("dnsServer", ""), sock = j.value("peerSocket", "");
  EXPECT_EQ(j.value("endpoint", ""), dns + ":51820");
  EXPECT_EQ(j.value("serverTunnelAddress", ""), "10.66.0.1");
  EXPECT_EQ(j.value("clientNetwork", ""), "10.66.0.0/24");
  EXPECT_GT(j.value("jc", 0), 0);  // the tunnel is obfuscated

  struct stat st {};
  ASSERT_EQ(stat((state_ + "/net.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, uid_);
  ASSERT_EQ(lstat(sock.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_uid, uid_);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Another user of the machine cannot add a peer; the run's user can.
  EXPECT_EQ(askAs(uid_ + 1, sock, "stats\n"), "");
  EXPECT_EQ(askAs(uid_, sock, "stats\n"), "ok\n");  // no peer yet
  EXPECT_EQ(askAs(uid_, sock, "add x 10.66.0.2/32\n"), "error bad key\n");

  // The DNS server, from the host's side (the side the program's rules
  // point at): game names answer with its own address, others are refused.
  Out a = lookup(dns, "accounts.ea.com");
  EXPECT_EQ(a.code, 0) << a.text;
  EXPECT_NE(a.text.find(dns), std::string::npos) << a.text;
  EXPECT_NE(lookup(dns, "example.org").code, 0);

  // A device through the obfuscated tunnel.
  const std::string client = dir_ + "/client.out";
  ASSERT_EQ(shell("ip netns exec " + outer_ + " setsid -f " TALVO_LOCAL_NET_CLIENT " " +
                  q(state_ + "/net.json") + " 10.66.0.2 >" + client + " 2>&1")
                .code,
            0);
  ASSERT_TRUE(
      eventually([&] { return shell("cat " + client).text.find("up") != std::string::npos; }, 10s))
      << shell("cat " + client).text;
  Out ping = inOuter("ping -c 2 -W 5 10.66.0.1");
  EXPECT_EQ(ping.code, 0) << ping.text;
  Out t = lookup("10.66.0.1", "cdn.riotgames.com");
  EXPECT_EQ(t.code, 0) << t.text;
  EXPECT_NE(t.text.find("10.66.0.1"), std::string::npos) << t.text;

  // The stand-in game's datagrams reach the server's echo port and come back.
  Out game = inOuter("timeout -s INT 3 " TALVO_LOCAL_GAME " --terminal");
  EXPECT_NE(game.text.find("round trip"), std::string::npos) << game.text;
  const std::string stats = askAs(uid_, sock, "stats\n");
  EXPECT_NE(stats.find(" 10.66.0.2/32 rx="), std::string::npos) << stats;
  EXPECT_EQ(stats.find("handshake=0"), std::string::npos) << stats;
  EXPECT_NE(stats.find("game 10.66.0.2 "), std::string::npos) << stats;

  const std::string runId = id();
  Out down = net("down");
  EXPECT_EQ(down.code, 0) << down.text;
  expectNothingLeft(runId);
  Out again = net("down");
  EXPECT_EQ(again.code, 0) << again.text;
}

TEST_F(LocalNet, FailedUpLeavesNothing) {
  Out up = net("up", "/bin/false");
  EXPECT_NE(up.code, 0);
  expectNothingLeft(id());
  EXPECT_EQ(net("down").code, 0);
  EXPECT_NE(net("frobnicate").code, 0);
}

}  // namespace
