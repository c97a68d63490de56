// wgtest: the engine on a real TUN interface, configured through the
// standard userspace configuration socket (/var/run/wireguard/<name>.sock)
// so that wg(8) drives it as it drives any userspace daemon. A test and
// benchmark tool; it is not shipped.
//
//   wgtest [--std-bind] [--mtu N] [--crypto-workers N] [--poll-us N]
//          [--contended-poll-us N] [--nice N] [--verbose] IFNAME
//   wgtest --uapi IFNAME < request      (a client: sends the request, prints the reply)
//
// Runs in the foreground until SIGINT/SIGTERM or until its socket file is
// removed; then closes the device, which removes the interface.

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "tunnel/engine/bind_batch.h"
#include "tunnel/engine/bind_std.h"
#include "tunnel/engine/device.h"
#include "tunnel/engine/tun_linux.h"
#include "tunnel/engine/version.h"

namespace {

using namespace talvo::engine;

constexpr const char* kSocketDir = "/var/run/wireguard";
constexpr std::size_t kMaxRequest = 1 << 20;

bool WriteAll(int fd, const std::string& text);

int Usage() {
  std::fprintf(stderr,
               "usage: wgtest [--std-bind] [--mtu N] [--crypto-workers N] [--poll-us N] "
               "[--contended-poll-us N] [--nice N] [--verbose] IFNAME\n"
               "       wgtest --uapi IFNAME < request\n");
  return 2;
}

std::string SocketPath(const std::string& name) {
  return std::string(kSocketDir) + "/" + name + ".sock";
}

bool SocketAddress(const std::string& path, sockaddr_un* addr) {
  *addr = {};
  addr->sun_family = AF_UNIX;
  if (path.size() >= sizeof(addr->sun_path)) return false;
  std::memcpy(addr->sun_path, path.c_str(), path.size() + 1);
  return true;
}

// Client mode: for scripts that set keys wg(8) does not know (the
// obfuscation keys). Exit 0 when the daemon answered errno=0.
int Client(const std::string& name) {
  std::string request;
  char chunk[4096];
  std::size_t n;
  while ((n = std::fread(chunk, 1, sizeof(chunk), stdin)) > 0) request.append(chunk, n);
  if (request.size() < 2 || request.compare(request.size() - 2, 2, "\n\n") != 0) request += "\n";
  sockaddr_un addr;
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (!SocketAddress(SocketPath(name), &addr) ||
      connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    std::fprintf(stderr, "wgtest: connect %s: %s\n", SocketPath(name).c_str(),
                 std::strerror(errno));
    return 1;
  }
  if (!WriteAll(fd, request)) return 1;
  std::string reply;
  ssize_t r;
  while (reply.find("\n\n") == std::string::npos && (r = recv(fd, chunk, sizeof(chunk), 0)) > 0)
    reply.append(chunk, static_cast<std::size_t>(r));
  close(fd);
  std::fwrite(reply.data(), 1, reply.size(), stdout);
  return reply.find("errno=0\n") != std::string::npos ? 0 : 1;
}

// The errno a daemon answers for a refused set: wg(8) prints its text.
int ErrnoFor(const Status& s) {
  const std::string& m = s.message();
  if (m.find(std::strerror(EADDRINUSE)) != std::string::npos) return EADDRINUSE;
  if (m.find(std::strerror(EACCES)) != std::string::npos) return EACCES;
  return EINVAL;
}

bool WriteAll(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// One client connection: requests until it hangs up. A request is its
// first line ("get=1" or "set=1") and the lines up to an empty one.
void Serve(int fd, Device* dev) {
  std::string buf;
  char chunk[4096];
  for (;;) {
    std::size_t end;
    while ((end = buf.find("\n\n")) == std::string::npos) {
      if (buf == "\n") buf.clear();
      ssize_t n = recv(fd, chunk, sizeof(chunk), 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0 || buf.size() + static_cast<std::size_t>(n) > kMaxRequest) {
        close(fd);
        return;
      }
      buf.append(chunk, static_cast<std::size_t>(n));
    }
    std::string request = buf.substr(0, end + 1);
    buf.erase(0, end + 2);
    const std::size_t nl = request.find('\n');
    const std::string first = request.substr(0, nl);
    std::string reply;
    if (first == "get=1") {
      if (nl + 1 != request.size()) {
        reply = "errno=-22\n\n";  // nothing may follow a get
      } else {
        reply = dev->IpcGet();
        if (!reply.empty() && reply.back() != '\n') reply += '\n';
        reply += "errno=0\n\n";
      }
    } else if (first == "set=1") {
      Status s = dev->IpcSet(std::string_view(request).substr(nl + 1));
      if (s.ok()) {
        reply = "errno=0\n\n";
      } else {
        std::fprintf(stderr, "wgtest: set refused: %s\n", s.message().c_str());
        reply = "errno=-" + std::to_string(ErrnoFor(s)) + "\n\n";
      }
    } else {
      break;  // not a request: hang up without an answer
    }
    if (!WriteAll(fd, reply)) break;
  }
  close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  bool std_bind = false, verbose = false;
  int mtu = 1420;
  DeviceOptions options;
  std::string name;
  if (argc == 3 && std::string(argv[1]) == "--uapi") return Client(argv[2]);
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--std-bind") {
      std_bind = true;
    } else if (a == "--verbose") {
      verbose = true;
    } else if (a == "--mtu" && i + 1 < argc) {
      mtu = std::atoi(argv[++i]);
    } else if (a == "--crypto-workers" && i + 1 < argc) {
      options.crypto_workers = std::atoi(argv[++i]);
    } else if (a == "--contended-poll-us" && i + 1 < argc) {
      options.contended_poll = std::chrono::microseconds(std::atoi(argv[++i]));
    } else if (a == "--nice" && i + 1 < argc) {
      options.packet_thread_nice = std::atoi(argv[++i]);
    } else if (a == "--poll-us" && i + 1 < argc) {
      options.poll_after_activity = std::chrono::microseconds(std::atoi(argv[++i]));
    } else if (a == "-f" || a == "--foreground") {
      // always in the foreground
    } else if (!a.empty() && a[0] != '-' && name.empty()) {
      name = a;
    } else {
      return Usage();
    }
  }
  if (name.empty() || name.find('/') != std::string::npos) return Usage();

  // Signals arrive through a descriptor so that the accept loop sees them.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  sigaddset(&set, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  signal(SIGPIPE, SIG_IGN);
  int sig_fd = signalfd(-1, &set, SFD_CLOEXEC);

  std::unique_ptr<LinuxTun> tun;
  Status s = LinuxTun::Create(name, mtu, &tun);
  if (!s) {
    std::fprintf(stderr, "wgtest: %s\n", s.message().c_str());
    return 1;
  }
  LinuxTun* device = tun.get();  // owned by the engine device from here on
  std::unique_ptr<Bind> udp;
  if (std_bind) {
    udp = std::make_unique<StdBind>();
  } else {
    udp = std::make_unique<BatchBind>();
  }
  std::mutex log_mu;
  Logger logger;
  if (verbose) {
    logger.verbose = [&log_mu](std::string_view m) {
      std::lock_guard lock(log_mu);
      std::fprintf(stderr, "wgtest: %.*s\n", static_cast<int>(m.size()), m.data());
    };
  }
  logger.error = [&log_mu](std::string_view m) {
    std::lock_guard lock(log_mu);
    std::fprintf(stderr, "wgtest: error: %.*s\n", static_cast<int>(m.size()), m.data());
  };
  Device dev(std::move(tun), std::move(udp), logger, options);
  s = dev.Up();
  if (!s) {
    std::fprintf(stderr, "wgtest: up: %s\n", s.message().c_str());
    dev.Close();
    return 1;
  }

  mkdir(kSocketDir, 0755);
  const std::string path = SocketPath(name);
  int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr;
  if (!SocketAddress(path, &addr)) {
    std::fprintf(stderr, "wgtest: socket path too long\n");
    dev.Close();
    return 1;
  }
  // A live daemon of the same name keeps its socket; a stale file goes.
  if (connect(listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0) {
    std::fprintf(stderr, "wgtest: %s is in use\n", path.c_str());
    dev.Close();
    return 1;
  }
  close(listener);
  listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  unlink(path.c_str());
  mode_t old = umask(0077);
  if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) < 0 ||
      listen(listener, 16) < 0) {
    umask(old);
    std::fprintf(stderr, "wgtest: listen on %s: %s\n", path.c_str(), std::strerror(errno));
    dev.Close();
    return 1;
  }
  umask(old);
  struct stat st {};
  stat(path.c_str(), &st);
  const ino_t inode = st.st_ino;
  std::fprintf(stderr, "wgtest: %s %s on %s\n", kEngineName, kEngineVersion, name.c_str());

  for (;;) {
    pollfd fds[2] = {{listener, POLLIN, 0}, {sig_fd, POLLIN, 0}};
    int r = poll(fds, 2, 1000);
    if (r < 0 && errno != EINTR) break;
    if (fds[1].revents) {
      signalfd_siginfo info{};
      if (read(sig_fd, &info, sizeof info) == sizeof info && info.ssi_signo == SIGUSR1) {
        // The packets dropped so far, by reason, for the benchmark.
        std::string line = "wgtest: drops";
        for (const auto& [reason, count] : dev.Drops()) {
          if (count) line += " " + reason + "=" + std::to_string(count);
        }
        std::fprintf(stderr, "%s\n", line.c_str());
        std::fprintf(stderr, "wgtest: full-machine spells %llu\n",
                     static_cast<unsigned long long>(dev.ContendedSpells()));
        std::fflush(stderr);
        continue;
      }
      break;
    }
    // Like other userspace daemons: removing the socket file ends the daemon.
    struct stat now {};
    if (stat(path.c_str(), &now) != 0 || now.st_ino != inode) break;
    if (fds[0].revents & POLLIN) {
      int c = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (c >= 0) std::thread(Serve, c, &dev).detach();
    }
  }
  close(listener);
  struct stat now {};
  if (stat(path.c_str(), &now) == 0 && now.st_ino == inode) unlink(path.c_str());
  dev.Close();
  const LinuxTun::Stats& counters = device->stats();
  std::fprintf(
      stderr,
      "wgtest: tun offloads %s: %llu super-packets cut, %llu coalesced writes of %llu packets\n",
      device->offloads() ? "on" : "off",
      static_cast<unsigned long long>(counters.super_packets.load()),
      static_cast<unsigned long long>(counters.gso_writes.load()),
      static_cast<unsigned long long>(counters.coalesced.load()));
  // Connection threads may still hold the device; end without destructors.
  std::fflush(stderr);
  _exit(0);
}
