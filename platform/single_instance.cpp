#include "platform/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string_view>
#include <thread>

namespace talvo::platform {

namespace {

constexpr std::size_t kMaxMessage = 256 * 1024;

bool fillAddress(const std::filesystem::path& path, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  const std::string& s = path.native();
  if (s.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, s.c_str(), s.size() + 1);
  return true;
}

bool writeAll(int fd, const std::string& data) {
  const char* p = data.data();
  std::size_t left = data.size();
  while (left > 0) {
    ssize_t n = send(fd, p, left, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return true;
}

// What the first instance answers once it has taken a second start's line.
constexpr std::string_view kTaken = "ok\n";

// What became of a line written to a first instance.
enum class Sent {
  Taken,  // the instance answered that it took it
  Kept,   // no answer in time, the connection still open: the line waits in
          // the socket of an instance that is still starting, and is read
          // once its loop runs
  Lost,   // closed without an answer: the instance was ending and never read it
};

Sent awaitAnswer(int fd, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string got;
  char buf[64];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return Sent::Kept;
    pollfd p{fd, POLLIN, 0};
    int r = poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return Sent::Kept;
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return got.starts_with(kTaken) ? Sent::Taken : Sent::Lost;
    got.append(buf, static_cast<std::size_t>(n));
    if (got.starts_with(kTaken)) return Sent::Taken;
    if (got.size() >= kTaken.size()) return Sent::Lost;
  }
}

}  // namespace

SingleInstance::SingleInstance(UniqueFd lockFd, UniqueFd listenFd, std::filesystem::path socketPath)
    : lockFd_(std::move(lockFd)),
      listenFd_(std::move(listenFd)),
      socketPath_(std::move(socketPath)) {
  uid_t me = getuid();
  peerOk_ = [me](uid_t peer) { return peer == me; };
}

SingleInstance::~SingleInstance() {
  // The socket goes before the lock, so that a new first instance never
  // has its own socket removed.
  if (listenFd_) {
    listenFd_.reset();
    unlink(socketPath_.c_str());
  }
  lockFd_.reset();
}

Result<SingleInstance::Acquired> SingleInstance::acquire(const std::filesystem::path& runtimeDir,
                                                         const std::string& appId,
                                                         const std::vector<std::string>& args,
                                                         const std::string& cwd) {
  auto lockPath = runtimeDir / (appId + ".lock");
  auto socketPath = runtimeDir / (appId + ".sock");
  sockaddr_un addr{};
  if (!fillAddress(socketPath, addr)) {
    return Error::make(Errc::Invalid, "the runtime folder's path is too long for a socket: " +
                                          socketPath.string());
  }

  // Non-blocking and a regular file only: a FIFO or a device planted under
  // the name can neither hold start-up nor stand in for the lock.
  UniqueFd lockFd(open(lockPath.c_str(),
                       O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0600));
  if (!lockFd) return Error::fromErrno(errno, "cannot open " + lockPath.string());
  struct stat lockSt {};
  if (fstat(lockFd.get(), &lockSt) != 0 || !S_ISREG(lockSt.st_mode))
    return Error::make(Errc::Invalid, "cannot open " + lockPath.string() + ": not a regular file");
  // Another instance holding the lock may be ending: its lock outlives it by
  // a moment, and it may still accept a connection that it never reads, or
  // have removed its socket already. So the lock is tried again before every
  // attempt, and a line counts as handed over only when the instance says it
  // took it (or keeps it, still starting); otherwise this start takes the
  // instance's place once the lock is free.
  nlohmann::json msg = {{"args", args}, {"cwd", cwd}};
  std::string line = msg.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  for (;;) {
    if (flock(lockFd.get(), LOCK_EX | LOCK_NB) == 0)
      return becomeFirst(std::move(lockFd), socketPath, addr);
    UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return Error::fromErrno(errno, "cannot create a socket");
    int err = 0;
    if (connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      bool sent = writeAll(fd.get(), line);
      err = errno;
      shutdown(fd.get(), SHUT_WR);
      if (sent && awaitAnswer(fd.get(), std::chrono::seconds(2)) != Sent::Lost) {
        Acquired out;
        out.handedOver = true;
        return out;
      }
      if (!sent && err != EPIPE && err != ECONNRESET)
        return Error::fromErrno(err, "cannot reach the running instance");
    } else {
      err = errno;
    }
    if (std::chrono::steady_clock::now() >= deadline)
      return Error::fromErrno(err, "another instance is running but does not answer");
    fd.reset();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

Result<SingleInstance::Acquired> SingleInstance::becomeFirst(
    UniqueFd lockFd, const std::filesystem::path& socketPath, const sockaddr_un& addr) {
  // First instance. A socket left behind by an instance that died is ours
  // to replace, since we hold the lock.
  unlink(socketPath.c_str());
  UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return Error::fromErrno(errno, "cannot create the instance socket");
  mode_t old = umask(0077);
  int bound = bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  umask(old);
  if (bound != 0 || listen(fd.get(), 8) != 0)
    return Error::fromErrno(errno, "cannot listen on " + socketPath.string());
  Acquired out;
  out.primary.reset(new SingleInstance(std::move(lockFd), std::move(fd), socketPath));
  return out;
}

std::unique_ptr<SingleInstance::HandOver> SingleInstance::accept() {
  for (;;) {
    UniqueFd fd(accept4(listenFd_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (!fd) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return nullptr;
    }
    ucred cred{};
    socklen_t len = sizeof cred;
    if (getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || !peerOk_(cred.uid))
      continue;
    return std::make_unique<HandOver>(std::move(fd));
  }
}

SingleInstance::HandOver::Step SingleInstance::HandOver::read() {
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd_.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Step::Reading;
    if (n <= 0) return Step::Dropped;
    data_.append(buf, static_cast<std::size_t>(n));
    auto nl = data_.find('\n');
    if (nl == std::string::npos) {
      if (data_.size() >= kMaxMessage) return Step::Dropped;
      continue;
    }
    try {
      auto msg = nlohmann::json::parse(data_.substr(0, nl));
      SecondStart got;
      for (const auto& a : msg.at("args")) got.args.push_back(a.get<std::string>());
      got.cwd = msg.at("cwd").get<std::string>();
      start_ = std::move(got);
    } catch (const std::exception&) {
      return Step::Dropped;
    }
    // The second start waits for this answer to know it was taken; an
    // instance that is ending closes without one.
    (void)send(fd_.get(), kTaken.data(), kTaken.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    fd_.reset();
    return Step::Complete;
  }
}

}  // namespace talvo::platform
