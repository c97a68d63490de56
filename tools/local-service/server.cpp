// The tunnel server and the DNS server of a local run, in one process inside
// the run's own network namespace (scripts/local/net starts it there as root):
//
//   talvo-local-server --state DIR --uid UID --gid GID --address A --port P
//                      --tun NAME --tunnel-address T --prefix N --log FILE
//
// It runs the project's own engine over a kernel TUN device whose address
// (T/N) the namespace's kernel answers pings on, with obfuscation parameters
// drawn for this run; a DNS server on port 53 of every address of the
// namespace that answers the names under the built-in game zones with the
// address the query was sent to; an echo port for the stand-in game that
// counts what reaches it; and a control socket, owned by UID alone, on which
// the local API adds the devices it registers as peers. When all of it
// answers it writes DIR/net.json (owned by UID) and serves until SIGTERM or
// SIGINT, as nobody once all of that is set up.

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "src/dns/zones.h"
#include "tools/local-service/dns_answer.h"
#include "tools/local-service/peer_command.h"
#include "tunnel/config.h"
#include "tunnel/engine/bind_std.h"
#include "tunnel/engine/device.h"
#include "tunnel/engine/tun_linux.h"
#include "tunnel/json.h"
#include "tunnel/keys.h"
#include "tunnel/selftest.h"

extern char** environ;

namespace {

using talvo::local::PeerCommand;

constexpr int kMtu = 1280;
constexpr uid_t kNobody = 65534;

struct Options {
  std::string state, address, tun, tunnelAddress, log;
  int uid = -1, gid = -1, port = 0, prefix = 24, gamePort = talvo::local::kGamePort;
};

FILE* g_log = stderr;

void logLine(const std::string& text) {
  std::fprintf(g_log, "%s\n", text.c_str());
  std::fflush(g_log);
}

[[noreturn]] void die(const std::string& text) {
  logLine("talvo-local-server: " + text);
  std::exit(1);
}

std::string sysError(const std::string& what) { return what + ": " + std::strerror(errno); }

std::optional<int> number(const char* text) {
  char* end = nullptr;
  errno = 0;
  long v = std::strtol(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || v < 0 || v > 0x7fffffff) return std::nullopt;
  return static_cast<int>(v);
}

Options parseOptions(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string k = argv[i];
    const char* v = argv[i + 1];
    auto num = [&]() {
      auto n = number(v);
      if (!n) die("bad number for " + k + ": " + v);
      return *n;
    };
    if (k == "--state")
      o.state = v;
    else if (k == "--uid")
      o.uid = num();
    else if (k == "--gid")
      o.gid = num();
    else if (k == "--address")
      o.address = v;
    else if (k == "--port")
      o.port = num();
    else if (k == "--tun")
      o.tun = v;
    else if (k == "--tunnel-address")
      o.tunnelAddress = v;
    else if (k == "--prefix")
      o.prefix = num();
    else if (k == "--game-port")
      o.gamePort = num();
    else if (k == "--log")
      o.log = v;
    else
      die("unknown option " + k);
  }
  if (argc % 2 != 1) die("options come in pairs");
  in_addr probe{};
  if (o.state.empty() || o.uid < 0 || o.gid < 0 || o.tun.empty() || o.tun.size() > 15 ||
      inet_pton(AF_INET, o.address.c_str(), &probe) != 1 ||
      inet_pton(AF_INET, o.tunnelAddress.c_str(), &probe) != 1 || o.port < 1 || o.port > 65535 ||
      o.prefix < 8 || o.prefix > 30 || o.gamePort < 1 || o.gamePort > 65535)
    die("usage: --state DIR --uid UID --gid GID --address A --port P --tun NAME "
        "--tunnel-address T [--prefix N] [--game-port P] [--log FILE]");
  return o;
}

// Runs `ip` with these arguments (no shell); whether it exited 0.
bool runIp(std::vector<std::string> args) {
  args.insert(args.begin(), "ip");
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawnp(&pid, "ip", nullptr, nullptr, argv.data(), environ) != 0) return false;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::string hex(const uint8_t* data, size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    out += digits[data[i] >> 4];
    out += digits[data[i] & 15];
  }
  return out;
}

int udpSocket(uint16_t port, bool pktinfo) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) die(sysError("socket"));
  int one = 1;
  if (pktinfo && setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &one, sizeof one) != 0)
    die(sysError("IP_PKTINFO"));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_ANY);
  if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0)
    die(sysError("bind UDP port " + std::to_string(port)));
  return fd;
}

// One DNS query: the answer goes back from the address it was sent to.
void serveDns(int fd, const std::vector<std::string>& zones) {
  uint8_t buf[512];
  char control[CMSG_SPACE(sizeof(in_pktinfo))];
  sockaddr_in from{};
  iovec iov{buf, sizeof buf};
  msghdr msg{};
  msg.msg_name = &from;
  msg.msg_namelen = sizeof from;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  ssize_t n = recvmsg(fd, &msg, 0);
  if (n <= 0) return;
  in_pktinfo info{};
  bool haveInfo = false;
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
      std::memcpy(&info, CMSG_DATA(c), sizeof info);
      haveInfo = true;
    }
  }
  if (!haveInfo) return;
  talvo::local::Ipv4 own{};
  std::memcpy(own.data(), &info.ipi_addr.s_addr, 4);
  auto reply = talvo::local::dnsAnswer({buf, static_cast<size_t>(n)}, zones, own);
  if (reply.empty()) return;

  // Sent from the queried address, on the interface it came in on.
  in_pktinfo out{};
  out.ipi_spec_dst = info.ipi_addr;
  out.ipi_ifindex = info.ipi_ifindex;
  char outControl[CMSG_SPACE(sizeof(in_pktinfo))] = {};
  iovec riov{reply.data(), reply.size()};
  msghdr rmsg{};
  rmsg.msg_name = &from;
  rmsg.msg_namelen = sizeof from;
  rmsg.msg_iov = &riov;
  rmsg.msg_iovlen = 1;
  rmsg.msg_control = outControl;
  rmsg.msg_controllen = sizeof outControl;
  cmsghdr* c = CMSG_FIRSTHDR(&rmsg);
  c->cmsg_level = IPPROTO_IP;
  c->cmsg_type = IP_PKTINFO;
  c->cmsg_len = CMSG_LEN(sizeof out);
  std::memcpy(CMSG_DATA(c), &out, sizeof out);
  (void)sendmsg(fd, &rmsg, MSG_DONTWAIT);
}

// The stand-in game's datagrams come back as they came; each sender is counted.
void serveEcho(int fd, std::map<std::string, uint64_t>& counts) {
  uint8_t buf[1500];
  sockaddr_in from{};
  socklen_t len = sizeof from;
  ssize_t n = recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
  if (n < 0) return;
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
  if (counts[text]++ == 0) logLine(std::string("game traffic from ") + text);
  (void)sendto(fd, buf, static_cast<size_t>(n), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from),
               len);
}

// Writes DIR/name owned by uid: the text goes to a new file beside it that
// is then renamed over name, so a reader sees all of it or nothing, and a
// link planted at either name is replaced, never followed.
void writeOwned(const Options& o, const std::string& name, const std::string& text) {
  int dir = open(o.state.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir < 0) die(sysError("open " + o.state));
  const std::string tmp = "." + name + ".new";
  (void)unlinkat(dir, tmp.c_str(), 0);
  int fd = openat(dir, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) die(sysError("create " + tmp));
  bool ok = fchown(fd, static_cast<uid_t>(o.uid), static_cast<gid_t>(o.gid)) == 0 &&
            write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
            fsync(fd) == 0;
  ok = close(fd) == 0 && ok;
  if (!ok || renameat(dir, tmp.c_str(), dir, name.c_str()) != 0) die(sysError("write " + name));
  close(dir);
}

// The control socket at DIR/peer.sock, made owner-only (the mask is set
// before bind, so it never exists with wider rights) and given to uid.
int controlSocket(const Options& o, std::string* path) {
  *path = o.state + "/peer.sock";
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  if (path->size() >= sizeof sa.sun_path) die("state folder path too long for a socket");
  std::memcpy(sa.sun_path, path->c_str(), path->size() + 1);
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) die(sysError("socket"));
  (void)unlink(path->c_str());
  mode_t old = umask(0177);
  int rc = bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  umask(old);
  if (rc != 0) die(sysError("bind " + *path));
  if (lchown(path->c_str(), static_cast<uid_t>(o.uid), static_cast<gid_t>(o.gid)) != 0)
    die(sysError("chown " + *path));
  if (listen(fd, 16) != 0) die(sysError("listen"));
  return fd;
}

class Server {
 public:
  Server(const Options& o, talvo::engine::Device* dev, talvo::local::Ipv4 network)
      : opts_(o), dev_(dev), network_(network) {}

  // One connection of the local API: lines in, an answer to each, until it
  // closes or stalls. Only its owner or root may talk to it.
  void serveControl(int listener, const std::map<std::string, uint64_t>& game) {
    int c = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return;
    ucred cred{};
    socklen_t len = sizeof cred;
    if (getsockopt(c, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 ||
        (cred.uid != static_cast<uid_t>(opts_.uid) && cred.uid != 0)) {
      close(c);
      return;
    }
    timeval tv{2, 0};
    setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string pending;
    char buf[512];
    for (;;) {
      ssize_t n = recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      pending.append(buf, static_cast<size_t>(n));
      size_t nl;
      while ((nl = pending.find('\n')) != std::string::npos) {
        std::string answer = handle(pending.substr(0, nl), game);
        pending.erase(0, nl + 1);
        if (send(c, answer.data(), answer.size(), MSG_NOSIGNAL) < 0) break;
      }
      if (pending.size() > talvo::local::kMaxCommandLine) {
        const std::string answer = "error line too long\n";
        (void)send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
        break;
      }
    }
    close(c);
  }

 private:
  std::string handle(const std::string& line, const std::map<std::string, uint64_t>& game) {
    auto cmd = talvo::local::parsePeerCommand(line, network_, opts_.prefix);
    if (!cmd) return "error " + cmd.error().text + "\n";
    switch (cmd->verb) {
      case PeerCommand::Verb::kAdd: {
        auto st = dev_->IpcSet("public_key=" + hex(cmd->key.data(), 32) +
                               "\nreplace_allowed_ips=true\nallowed_ip=" + cmd->address + "/32\n");
        if (!st.ok()) return "error " + st.message() + "\n";
        logLine("peer added: " + cmd->address);
        return "ok\n";
      }
      case PeerCommand::Verb::kRemove: {
        auto st = dev_->IpcSet("public_key=" + hex(cmd->key.data(), 32) + "\nremove=true\n");
        if (!st.ok()) return "error " + st.message() + "\n";
        logLine("peer removed");
        return "ok\n";
      }
      case PeerCommand::Verb::kStats:
        return talvo::local::statsText(dev_->IpcGet(), game) + "ok\n";
    }
    return "error unknown command\n";
  }

  const Options& opts_;
  talvo::engine::Device* dev_;
  talvo::local::Ipv4 network_;
};

}  // namespace

int main(int argc, char** argv) {
  Options o = parseOptions(argc, argv);
  if (!o.log.empty()) {
    int fd = open(o.log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) die(sysError("open " + o.log));
    g_log = fdopen(fd, "a");
  }
  signal(SIGPIPE, SIG_IGN);
  // Blocked before any thread starts, so that every thread inherits it and
  // the signal reaches the main loop alone.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  sigprocmask(SIG_BLOCK, &stop, nullptr);
  int sigfd = signalfd(-1, &stop, SFD_CLOEXEC);
  if (sigfd < 0) die(sysError("signalfd"));

  talvo::local::Ipv4 tunnelAddr{};
  inet_pton(AF_INET, o.tunnelAddress.c_str(), tunnelAddr.data());
  const talvo::local::Ipv4 network = talvo::local::networkOf(tunnelAddr, o.prefix);

  auto keys = tunnel::newKeyPair();
  if (!keys) die("keys: " + keys.error().text);
  const uint64_t seed =
      std::random_device{}() ^
      static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  const std::map<std::string, int64_t> params = tunnel::drawParams(seed);

  std::unique_ptr<talvo::engine::LinuxTun> tun;
  if (auto st = talvo::engine::LinuxTun::Create(o.tun, kMtu, &tun); !st.ok())
    die("tun " + o.tun + ": " + st.message());
  talvo::engine::Logger logger;
  logger.error = [](std::string_view m) { logLine("engine: " + std::string(m)); };
  talvo::engine::Device dev(
      std::move(tun), std::make_unique<talvo::engine::StdBind>(talvo::engine::Listen::kAnyAddress),
      logger);
  std::string config = "private_key=" + hex(keys->privateKey.data(), 32) +
                       "\nlisten_port=" + std::to_string(o.port) + "\n";
  for (const char* k : {"jc", "jmin", "jmax", "s1", "s2", "h1", "h2", "h3", "h4"})
    config += std::string(k) + "=" + std::to_string(params.at(k)) + "\n";
  if (auto st = dev.IpcSet(config); !st.ok()) die("engine config: " + st.message());
  if (auto st = dev.Up(); !st.ok()) die("engine up: " + st.message());
  if (!runIp(
          {"-4", "addr", "add", o.tunnelAddress + "/" + std::to_string(o.prefix), "dev", o.tun}) ||
      !runIp({"link", "set", o.tun, "up"}))
    die("could not give " + o.tun + " its address");

  const int dns = udpSocket(53, true);
  const int echo = udpSocket(static_cast<uint16_t>(o.gamePort), false);
  std::string socketPath;
  const int control = controlSocket(o, &socketPath);

  std::vector<std::string> zones;
  for (auto z : talvo::dns::kBuiltinZones) zones.emplace_back(z);

  tunnel::json::Out net = tunnel::json::Out::object();
  net["dnsServer"] = o.address;
  net["endpoint"] = o.address + ":" + std::to_string(o.port);
  net["serverPublicKey"] = tunnel::base64(keys->publicKey.data(), 32);
  for (const char* k : {"jc", "jmin", "jmax", "s1", "s2", "h1", "h2", "h3", "h4"})
    net[k] = params.at(k);
  net["serverTunnelAddress"] = o.tunnelAddress;
  net["tunnelDns"] = tunnel::json::Out::array({o.tunnelAddress});
  net["clientNetwork"] = talvo::local::ipText(network) + "/" + std::to_string(o.prefix);
  net["peerSocket"] = socketPath;
  net["zones"] = zones;
  net["gamePort"] = o.gamePort;
  writeOwned(o, "net.json", net.dump(2) + "\n");
  // Everything that needed root is done: the device, the sockets and the
  // files exist. What faces the network from here on runs as nobody.
  if (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0)
    die(sysError("dropping root"));
  logLine("ready: endpoint " + o.address + ":" + std::to_string(o.port) + ", tunnel " +
          o.tunnelAddress);

  Server server(o, &dev, network);
  std::map<std::string, uint64_t> game;
  for (;;) {
    pollfd p[4] = {{sigfd, POLLIN, 0}, {dns, POLLIN, 0}, {echo, POLLIN, 0}, {control, POLLIN, 0}};
    if (poll(p, 4, -1) < 0) {
      if (errno == EINTR) continue;
      die(sysError("poll"));
    }
    if (p[0].revents) break;
    if (p[1].revents) serveDns(dns, zones);
    if (p[2].revents) serveEcho(echo, game);
    if (p[3].revents) server.serveControl(control, game);
  }
  logLine("stopping");
  dev.Close();
  // The socket's folder is the user's; `net down` removes the socket file.
  return 0;
}
