/*
 * Carries the tunnel's control pipe over Unix domain stream sockets. Listener and client turn a
 * pipe name into the same socket path; the listener publishes a socket there, and the client
 * connects and checks the server's uid before handing out a connection. Sockets are non-blocking
 * throughout: calls try the operation first and fall back to poll, which is what lets deadlines
 * work. Closing a listener signals an eventfd that accept polls beside the socket.
 */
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

Error sysError(std::string what, int err = errno) { return Error::fromErrno(err, std::move(what)); }

// A failed read or write of a connection: the system's message alone, as
// the caller names the operation ("read: Connection reset by peer").
Error streamError(int err = errno) {
  Error e = Error::fromErrno(err, "");
  e.text = std::strerror(err);
  return e;
}

Error badName() { return Error::make(Errc::Invalid, "bad pipe name"); }

Error timedOut(const char* what) { return Error{Errc::Timeout, ETIMEDOUT, what}; }

// The path must fit with its terminating zero, so one of exactly sizeof sun_path bytes is refused
// rather than cut short.
bool fillAddr(const std::string& path, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  return true;
}

UniqueFd newSocket() {
  return UniqueFd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
}

// The pipe folder must be a real folder of ours that nobody else may write
// to; otherwise another user could plant or swap sockets in it.
Error checkRoot(const std::string& root) {
  struct stat st {};
  if (lstat(root.c_str(), &st) != 0) {
    if (errno != ENOENT) return sysError("pipe folder " + root);
    // EEXIST means someone else made the folder since the lstat above. The second lstat fetches
    // its owner and mode, so it faces the same checks as an old one.
    if (mkdir(root.c_str(), 0755) != 0 && errno != EEXIST)
      return sysError("create pipe folder " + root);
    if (lstat(root.c_str(), &st) != 0) return sysError("pipe folder " + root);
  }
  // 022 covers the write bits of group and others: 0755 passes, 0775 leaves 020 and is refused.
  if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 022) != 0) {
    return Error::make(Errc::Untrusted,
                       "pipe folder " + root + " is not a private folder of its owner");
  }
  return {};
}

// The time poll may wait: -1 without a deadline, 0 once it has passed,
// else the milliseconds left, rounded up.
int pollTimeout(std::optional<PipeClock::time_point> deadline) {
  // Callers take 0 to mean the deadline has passed, so 0.4 ms left must become 1, not 0. The cap
  // of 1 << 30 ms (about 12 days) keeps the value within int; callers loop and compute the rest
  // anew.
  if (!deadline) return -1;
  auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - PipeClock::now()).count();
  if (left <= 0) return 0;
  return static_cast<int>(std::min<long long>(left, 1 << 30));
}

bool isLive(const std::string& path) {
  sockaddr_un addr;
  if (!fillAddr(path, addr)) return false;
  UniqueFd fd = newSocket();  // never blocks, even on a full queue
  if (!fd) return false;
  // EAGAIN means a full queue, so a listener does exist. A socket file left behind by a dead
  // process refuses the connection, counts as not live and may be replaced.
  return connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 || errno == EAGAIN;
}

}  // namespace

std::optional<std::string> pipeSocketPath(std::string_view name, std::string_view root) {
  if (name.size() < kPipePrefix.size() || name.substr(0, kPipePrefix.size()) != kPipePrefix)
    return std::nullopt;
  std::string_view tail = name.substr(kPipePrefix.size());
  if (tail.size() > kMaxPipeTail) return std::nullopt;
  for (char c : tail) {
    // Neither a slash nor a dot gets through, so the tail cannot lead out of root.
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
  }
  std::string path = std::string(root) + "/talvo-tunnel-" + std::string(tail);
  if (path.size() >= sizeof(sockaddr_un::sun_path)) return std::nullopt;
  return path;
}

// --- PipeConn ---

Error PipeConn::wait(short events) {
  // A poll that runs out returns 0 and loops, and the next pollTimeout reports the deadline. An
  // interrupted poll loops too, with only the time that is left.
  while (true) {
    int ms = pollTimeout(deadline_);
    if (ms == 0) return timedOut("i/o timeout");
    pollfd p{fd_.get(), events, 0};
    int n = poll(&p, 1, ms);
    // Hang-ups and socket errors also end the wait; the caller's next recv or send reports them.
    if (n > 0) return {};
    if (n < 0 && errno != EINTR) return sysError("poll");
  }
}

Error PipeConn::expired() const {
  if (!deadline_ || PipeClock::now() < *deadline_) return {};
  return timedOut("i/o timeout");
}

Result<size_t> PipeConn::read(void* buf, size_t len) {
  // Checked before recv, so a passed deadline fails the read even when data is waiting.
  if (Error e = expired()) return e;
  while (true) {
    ssize_t n = recv(fd_.get(), buf, len, 0);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return streamError();
    if (Error e = wait(POLLIN)) return e;
  }
}

Error PipeConn::writeAll(std::string_view data) {
  while (!data.empty()) {
    if (Error e = expired()) return e;
    // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error instead of a SIGPIPE
    // that could end the process.
    ssize_t n = send(fd_.get(), data.data(), data.size(), MSG_NOSIGNAL);
    if (n > 0) {
      // send may take only part of the data; the loop goes on with the rest. On failure, some
      // bytes may already have gone out.
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) return streamError();
    if (Error e = wait(POLLOUT)) return e;
  }
  return {};
}

Result<std::string> PipeConn::readLine(size_t bufSize, size_t maxLen) {
  std::string line;
  std::string buf(bufSize, '\0');
  while (true) {
    // One connection carries one line; bytes after it are dropped.
    auto n = read(buf.data(), buf.size());
    if (!n) {
      // An error or end of stream is reported only when nothing was read before it. Otherwise the
      // partial text is returned, recognisable by its missing line feed.
      if (line.empty()) return n.error();
      return line;
    }
    if (*n == 0) {
      if (line.empty()) return Error::make(Errc::Eof, "EOF");
      return line;
    }
    auto nl = std::string_view(buf.data(), *n).find('\n');
    if (nl != std::string_view::npos) {
      line.append(buf.data(), nl + 1);
      return line;
    }
    line.append(buf.data(), *n);
    // Tested only after a chunk without a line feed. With maxLen 4096, a first chunk of 4096 bytes
    // passes, and one more byte without a line feed makes 4097 and fails.
    if (line.size() > maxLen) return Error{Errc::TooLarge, E2BIG, "line too long"};
  }
}

void PipeConn::discardLine(size_t maxLen) {
  char buf[4096];
  size_t seen = 0;
  while (seen <= maxLen) {
    auto n = read(buf, sizeof buf);
    if (!n || *n == 0) return;
    seen += *n;
    if (std::memchr(buf, '\n', *n)) break;
  }
  // Bytes after the line, when they are here already.
  while (seen <= maxLen) {
    // Does not wait: it takes only what has already arrived, and stops at the first empty or
    // failed read.
    ssize_t n = recv(fd_.get(), buf, sizeof buf, MSG_DONTWAIT);
    if (n <= 0) break;
    seen += static_cast<size_t>(n);
  }
}

void PipeConn::closeWrite() {
  // shutdown ends only the sending direction, so an answer can still be read; closing the
  // descriptor would end both.
  if (fd_) shutdown(fd_.get(), SHUT_WR);
}

std::optional<PeerCred> PipeConn::peer() const {
  ucred c{};
  socklen_t len = sizeof c;
  if (!fd_ || getsockopt(fd_.get(), SOL_SOCKET, SO_PEERCRED, &c, &len) != 0) return std::nullopt;
  return PeerCred{c.pid, c.uid, c.gid};
}

// --- PipeListener ---

Result<std::unique_ptr<PipeListener>> PipeListener::listen(std::string_view name, uid_t owner,
                                                           std::string_view rootView) {
  std::string root(rootView);
  auto path = pipeSocketPath(name, root);
  if (!path) return badName();
  if (Error e = checkRoot(root)) return e;
  // Needed because the rename below would silently replace the socket of a running server.
  if (isLive(*path))
    return Error{Errc::Busy, EADDRINUSE, "pipe " + std::string(name) + " is in use"};

  // Bind inside a private folder, set owner and mode, then move the socket
  // into place: it never exists under its name with other permissions.
  std::string tmpl = root + "/.bind-XXXXXX";
  if (!mkdtemp(tmpl.data())) return sysError("create bind folder");
  std::string tmpPath = tmpl + "/s";
  // Runs on every return from here on. After a successful rename the unlink finds nothing and only
  // the folder goes; after a failure both go. It holds references, so both strings must be
  // declared before it.
  struct Cleanup {
    const std::string& file;
    const std::string& folder;
    ~Cleanup() {
      unlink(file.c_str());
      rmdir(folder.c_str());
    }
  } cleanup{tmpPath, tmpl};
  sockaddr_un addr;
  std::unique_ptr<PipeListener> l(new PipeListener);
  l->fd_ = newSocket();
  if (!l->fd_) return sysError("socket");
  if (!fillAddr(tmpPath, addr)) return badName();
  struct stat st {};
  // The order matters: owner, mode and listen come before rename, so a client that finds the name
  // can connect at once. lstat must also precede rename, while the temporary name exists; the
  // inode stays the same across the move. The group is left unchanged by -1.
  if (bind(l->fd_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      chown(tmpPath.c_str(), owner, static_cast<gid_t>(-1)) != 0 ||
      chmod(tmpPath.c_str(), 0600) != 0 || ::listen(l->fd_.get(), 16) != 0 ||
      lstat(tmpPath.c_str(), &st) != 0 || rename(tmpPath.c_str(), path->c_str()) != 0) {
    return sysError("listen on pipe");
  }
  l->ino_ = st.st_ino;
  // Set only once the socket is in place, as close() removes whatever path_ names if the inode
  // matches. If eventfd fails below, the destructor therefore takes the socket away again.
  l->path_ = *path;
  l->wake_.reset(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!l->wake_) return sysError("eventfd");
  return l;
}

PipeListener::~PipeListener() { close(); }

void PipeListener::close() {
  if (wake_) {
    // Nobody reads the eventfd, so it stays readable and later accept calls return Closed as well.
    // The descriptors themselves stay open until destruction, so a thread still in poll never
    // holds a reused number.
    uint64_t one = 1;
    (void)!write(wake_.get(), &one, sizeof one);
  }
  // Remove the socket only while it is still ours.
  struct stat st {};
  // The inode comparison spares a socket that another listener has since moved to the same name.
  if (!path_.empty() && lstat(path_.c_str(), &st) == 0 && st.st_ino == ino_) unlink(path_.c_str());
  path_.clear();
}

Result<PipeConn> PipeListener::accept(std::optional<PipeClock::time_point> deadline) {
  while (true) {
    int ms = pollTimeout(deadline);
    if (ms == 0) return timedOut("accept timeout");
    pollfd p[2] = {{fd_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
    int n = poll(p, 2, ms);
    if (n < 0 && errno != EINTR) return sysError("poll");
    // Looked at before the socket, so closing wins over a connection that is still queued.
    if (p[1].revents) return Error::make(Errc::Closed, "pipe listener closed");
    if (n <= 0 || !p[0].revents) continue;
    UniqueFd c(accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (c) return PipeConn(std::move(c));
    // The client may have gone between poll and accept4; that ends only this attempt, not the
    // listener.
    if (errno == EAGAIN || errno == EINTR || errno == ECONNABORTED) continue;
    return sysError("accept");
  }
}

// --- client ---

Result<PipeConn> dialPipe(std::string_view name, std::chrono::milliseconds timeout,
                          const DialOptions& opts) {
  auto path = pipeSocketPath(name, opts.root);
  sockaddr_un addr;
  if (!path || !fillAddr(*path, addr)) return badName();
  auto end = PipeClock::now() + timeout;
  while (true) {
    // Each attempt starts with a fresh socket; the previous one is closed as `c` leaves scope.
    PipeConn c(newSocket());
    if (!c.valid()) return sysError("socket");
    if (connect(c.fd(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      auto cred = c.peer();
      if (!cred || cred->uid != opts.serverUid) {
        return Error::make(Errc::Untrusted,
                           "pipe server is not trusted (uid " +
                               (cred ? std::to_string(cred->uid) : std::string("unknown")) + ")");
      }
      return c;
    }
    int e = errno;
    // ENOENT means there is no socket file, ECONNREFUSED that a file is there but nobody listens.
    // Waiting is kept for a full queue, so both fail at once.
    if (e == ENOENT || e == ECONNREFUSED) return Error{Errc::NotFound, e, "pipe not found"};
    if (e != EAGAIN && e != EINTR) return sysError("connect", e);
    // Checked after the attempt, so even a timeout of 0 tries once. The sleep keeps the retries
    // from spinning and can overrun the timeout by about 10 ms.
    if (PipeClock::now() >= end) return Error{Errc::Busy, EAGAIN, "pipe busy"};
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace talvo::platform
