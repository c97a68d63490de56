#include "platform/pipe.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace talvo::platform {
namespace {

PipeError sysError(std::string what, int err = errno) {
  PipeErrc code = PipeErrc::System;
  return {code, err, what + ": " + std::strerror(err)};
}

bool fillAddr(const std::string& path, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  return true;
}

int newSocket() { return socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0); }

// The pipe folder must be a real folder of ours that nobody else may write
// to; otherwise another user could plant or swap sockets in it.
PipeError checkRoot(const std::string& root) {
  struct stat st {};
  if (lstat(root.c_str(), &st) != 0) {
    if (errno != ENOENT) return sysError("pipe folder " + root);
    if (mkdir(root.c_str(), 0755) != 0 && errno != EEXIST)
      return sysError("create pipe folder " + root);
    if (lstat(root.c_str(), &st) != 0) return sysError("pipe folder " + root);
  }
  if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 022) != 0) {
    return {PipeErrc::Untrusted, 0,
            "pipe folder " + root + " is not a private folder of its owner"};
  }
  return {};
}

// The time poll may wait: -1 without a deadline, 0 once it has passed,
// else the milliseconds left, rounded up.
int pollTimeout(std::optional<PipeClock::time_point> deadline) {
  if (!deadline) return -1;
  auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - PipeClock::now()).count();
  if (left <= 0) return 0;
  return static_cast<int>(std::min<long long>(left, 1 << 30));
}

bool isLive(const std::string& path) {
  sockaddr_un addr;
  if (!fillAddr(path, addr)) return false;
  int fd = newSocket();  // never blocks, even on a full queue
  if (fd < 0) return false;
  bool live = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 || errno == EAGAIN;
  ::close(fd);
  return live;
}

}  // namespace

std::optional<std::string> pipeSocketPath(std::string_view name, std::string_view root) {
  if (name.size() < kPipePrefix.size() || name.substr(0, kPipePrefix.size()) != kPipePrefix)
    return std::nullopt;
  std::string_view tail = name.substr(kPipePrefix.size());
  if (tail.size() > kMaxPipeTail) return std::nullopt;
  for (char c : tail) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
  }
  std::string path = std::string(root) + "/talvo-tunnel-" + std::string(tail);
  if (path.size() >= sizeof(sockaddr_un::sun_path)) return std::nullopt;
  return path;
}

// --- PipeConn ---

PipeConn::PipeConn(PipeConn&& o) noexcept : fd_(o.fd_), deadline_(o.deadline_) { o.fd_ = -1; }

PipeConn& PipeConn::operator=(PipeConn&& o) noexcept {
  if (this != &o) {
    close();
    fd_ = o.fd_;
    deadline_ = o.deadline_;
    o.fd_ = -1;
  }
  return *this;
}

PipeConn::~PipeConn() { close(); }

void PipeConn::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool PipeConn::wait(short events, PipeError& err) {
  while (true) {
    int ms = pollTimeout(deadline_);
    if (ms == 0) {
      err = {PipeErrc::Timeout, ETIMEDOUT, "i/o timeout"};
      return false;
    }
    pollfd p{fd_, events, 0};
    int n = poll(&p, 1, ms);
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) {
      err = sysError("poll");
      return false;
    }
  }
}

bool PipeConn::expired(PipeError& err) const {
  if (!deadline_ || PipeClock::now() < *deadline_) return false;
  err = {PipeErrc::Timeout, ETIMEDOUT, "i/o timeout"};
  return true;
}

size_t PipeConn::read(void* buf, size_t len, PipeError& err) {
  err = {};
  if (expired(err)) return 0;
  while (true) {
    ssize_t n = recv(fd_, buf, len, 0);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EINTR) continue;
    if (errno != EAGAIN) {
      err = sysError("read");
      return 0;
    }
    if (!wait(POLLIN, err)) return 0;
  }
}

PipeError PipeConn::writeAll(std::string_view data) {
  PipeError err;
  while (!data.empty()) {
    if (expired(err)) return err;
    ssize_t n = send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (n > 0) {
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) return sysError("write");
    if (!wait(POLLOUT, err)) return err;
  }
  return err;
}

PipeError PipeConn::readLine(std::string& line, size_t bufSize, size_t maxLen) {
  line.clear();
  std::string buf(bufSize, '\0');
  while (true) {
    // One connection carries one line; bytes after it are dropped.
    PipeError err;
    size_t n = read(buf.data(), buf.size(), err);
    if (err) return line.empty() ? err : PipeError{};
    if (n == 0) return line.empty() ? PipeError{PipeErrc::Eof, 0, "EOF"} : PipeError{};
    auto nl = std::string_view(buf.data(), n).find('\n');
    if (nl != std::string_view::npos) {
      line.append(buf.data(), nl + 1);
      return {};
    }
    line.append(buf.data(), n);
    if (line.size() > maxLen) return {PipeErrc::System, E2BIG, "line too long"};
  }
}

void PipeConn::closeWrite() {
  if (fd_ >= 0) shutdown(fd_, SHUT_WR);
}

std::optional<PeerCred> PipeConn::peer() const {
  ucred c{};
  socklen_t len = sizeof c;
  if (fd_ < 0 || getsockopt(fd_, SOL_SOCKET, SO_PEERCRED, &c, &len) != 0) return std::nullopt;
  return PeerCred{c.pid, c.uid, c.gid};
}

// --- PipeListener ---

std::unique_ptr<PipeListener> PipeListener::listen(std::string_view name, uid_t owner,
                                                   PipeError& err, std::string_view rootView) {
  err = {};
  std::string root(rootView);
  auto path = pipeSocketPath(name, root);
  if (!path) {
    err = {PipeErrc::BadName, 0, "bad pipe name"};
    return nullptr;
  }
  if ((err = checkRoot(root))) return nullptr;
  if (isLive(*path)) {
    err = {PipeErrc::System, EADDRINUSE, "pipe " + std::string(name) + " is in use"};
    return nullptr;
  }

  // Bind inside a private folder, set owner and mode, then move the socket
  // into place: it never exists under its name with other permissions.
  std::string tmpl = root + "/.bind-XXXXXX";
  if (!mkdtemp(tmpl.data())) {
    err = sysError("create bind folder");
    return nullptr;
  }
  std::string tmpPath = tmpl + "/s";
  sockaddr_un addr;
  std::unique_ptr<PipeListener> l(new PipeListener);
  auto cleanup = [&] {
    unlink(tmpPath.c_str());
    rmdir(tmpl.c_str());
  };
  l->fd_ = newSocket();
  if (l->fd_ < 0 || !fillAddr(tmpPath, addr)) {
    err = l->fd_ < 0 ? sysError("socket") : PipeError{PipeErrc::BadName, 0, "bad pipe name"};
    cleanup();
    return nullptr;
  }
  struct stat st {};
  if (bind(l->fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      chown(tmpPath.c_str(), owner, static_cast<gid_t>(-1)) != 0 ||
      chmod(tmpPath.c_str(), 0600) != 0 || ::listen(l->fd_, 16) != 0 ||
      lstat(tmpPath.c_str(), &st) != 0 || rename(tmpPath.c_str(), path->c_str()) != 0) {
    err = sysError("listen on pipe");
    cleanup();
    return nullptr;
  }
  cleanup();
  l->ino_ = st.st_ino;
  l->path_ = *path;
  l->wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (l->wake_ < 0) {
    err = sysError("eventfd");
    return nullptr;
  }
  return l;
}

PipeListener::~PipeListener() {
  close();
  if (fd_ >= 0) ::close(fd_);
  if (wake_ >= 0) ::close(wake_);
}

void PipeListener::close() {
  if (wake_ >= 0) {
    uint64_t one = 1;
    (void)!write(wake_, &one, sizeof one);
  }
  // Remove the socket only while it is still ours.
  struct stat st {};
  if (!path_.empty() && lstat(path_.c_str(), &st) == 0 && st.st_ino == ino_) unlink(path_.c_str());
  path_.clear();
}

PipeConn PipeListener::accept(PipeError& err, std::optional<PipeClock::time_point> deadline) {
  err = {};
  while (true) {
    int ms = pollTimeout(deadline);
    if (ms == 0) {
      err = {PipeErrc::Timeout, ETIMEDOUT, "accept timeout"};
      return {};
    }
    pollfd p[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
    int n = poll(p, 2, ms);
    if (n < 0 && errno != EINTR) {
      err = sysError("poll");
      return {};
    }
    if (p[1].revents) {
      err = {PipeErrc::Closed, 0, "pipe listener closed"};
      return {};
    }
    if (n <= 0 || !p[0].revents) continue;
    int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (c >= 0) return PipeConn(c);
    if (errno == EAGAIN || errno == EINTR || errno == ECONNABORTED) continue;
    err = sysError("accept");
    return {};
  }
}

// --- client ---

PipeConn dialPipe(std::string_view name, std::chrono::milliseconds timeout, PipeError& err,
                  const DialOptions& opts) {
  err = {};
  auto path = pipeSocketPath(name, opts.root);
  sockaddr_un addr;
  if (!path || !fillAddr(*path, addr)) {
    err = {PipeErrc::BadName, 0, "bad pipe name"};
    return {};
  }
  auto end = PipeClock::now() + timeout;
  while (true) {
    PipeConn c(newSocket());
    if (!c.valid()) {
      err = sysError("socket");
      return {};
    }
    if (connect(c.fd(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      auto cred = c.peer();
      if (!cred || cred->uid != opts.serverUid) {
        err = {PipeErrc::Untrusted, 0,
               "pipe server is not trusted (uid " +
                   (cred ? std::to_string(cred->uid) : std::string("unknown")) + ")"};
        return {};
      }
      return c;
    }
    int e = errno;
    if (e == ENOENT || e == ECONNREFUSED) {
      err = {PipeErrc::NotFound, e, "pipe not found"};
      return {};
    }
    if (e != EAGAIN && e != EINTR) {
      err = sysError("connect", e);
      return {};
    }
    if (PipeClock::now() >= end) {
      err = {PipeErrc::Busy, EAGAIN, "pipe busy"};
      return {};
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace talvo::platform
