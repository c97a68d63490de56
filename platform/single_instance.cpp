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
#include <thread>

namespace talvo::platform {

namespace {

constexpr std::size_t kMaxMessage = 256 * 1024;

std::string errno_text(const std::string& what) { return what + ": " + std::strerror(errno); }

bool fill_address(const std::filesystem::path& path, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  const std::string& s = path.native();
  if (s.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, s.c_str(), s.size() + 1);
  return true;
}

bool write_all(int fd, const std::string& data) {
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

// Waits until the peer closes (the first instance took the message), up to
// `timeout`.
void wait_for_close(int fd, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  char buf[64];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return;
    pollfd p{fd, POLLIN, 0};
    int r = poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return;
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0 && !(n < 0 && errno == EINTR)) return;
  }
}

}  // namespace

SingleInstance::SingleInstance(int lock_fd, int listen_fd, std::filesystem::path socket_path)
    : lock_fd_(lock_fd), listen_fd_(listen_fd), socket_path_(std::move(socket_path)) {
  uid_t me = getuid();
  peer_ok_ = [me](uid_t peer) { return peer == me; };
}

SingleInstance::~SingleInstance() {
  if (listen_fd_ >= 0) {
    close(listen_fd_);
    unlink(socket_path_.c_str());
  }
  if (lock_fd_ >= 0) close(lock_fd_);
}

SingleInstance::Acquired SingleInstance::acquire(const std::filesystem::path& runtime_dir,
                                                 const std::string& app_id,
                                                 const std::vector<std::string>& args,
                                                 const std::string& cwd) {
  Acquired out;
  auto lock_path = runtime_dir / (app_id + ".lock");
  auto socket_path = runtime_dir / (app_id + ".sock");
  sockaddr_un addr{};
  if (!fill_address(socket_path, addr)) {
    out.error = "the runtime folder's path is too long for a socket: " + socket_path.string();
    return out;
  }

  // Non-blocking and a regular file only: a FIFO or a device planted under
  // the name can neither hold start-up nor stand in for the lock.
  int lock_fd = open(lock_path.c_str(),
                     O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0600);
  if (lock_fd < 0) {
    out.error = errno_text("cannot open " + lock_path.string());
    return out;
  }
  struct stat lock_st {};
  if (fstat(lock_fd, &lock_st) != 0 || !S_ISREG(lock_st.st_mode)) {
    out.error = "cannot open " + lock_path.string() + ": not a regular file";
    close(lock_fd);
    return out;
  }
  if (flock(lock_fd, LOCK_EX | LOCK_NB) == 0) {
    // First instance. A socket left behind by an instance that died is ours
    // to replace, since we hold the lock.
    unlink(socket_path.c_str());
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
      out.error = errno_text("cannot create the instance socket");
      close(lock_fd);
      return out;
    }
    mode_t old = umask(0077);
    int bound = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    umask(old);
    if (bound != 0 || listen(fd, 8) != 0) {
      out.error = errno_text("cannot listen on " + socket_path.string());
      close(fd);
      close(lock_fd);
      return out;
    }
    out.primary.reset(new SingleInstance(lock_fd, fd, socket_path));
    return out;
  }
  close(lock_fd);

  // Another instance holds the lock: hand over to it.
  nlohmann::json msg = {{"args", args}, {"cwd", cwd}};
  std::string line = msg.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  for (;;) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      out.error = errno_text("cannot create a socket");
      return out;
    }
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      bool sent = write_all(fd, line);
      shutdown(fd, SHUT_WR);
      if (sent) wait_for_close(fd, std::chrono::seconds(2));
      close(fd);
      if (sent) {
        out.handed_over = true;
      } else {
        out.error = errno_text("cannot reach the running instance");
      }
      return out;
    }
    int err = errno;
    close(fd);
    if (std::chrono::steady_clock::now() >= deadline) {
      errno = err;
      out.error = errno_text("another instance is running but does not answer");
      return out;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

std::optional<SecondStart> SingleInstance::accept_one() {
  int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return std::nullopt;
  ucred cred{};
  socklen_t len = sizeof cred;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || !peer_ok_(cred.uid)) {
    close(fd);
    return std::nullopt;
  }
  // The second start writes its line at once; do not wait long for it.
  std::string data;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  char buf[4096];
  while (data.size() < kMaxMessage && data.find('\n') == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    int r = poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    data.append(buf, static_cast<std::size_t>(n));
  }
  close(fd);
  auto nl = data.find('\n');
  if (nl == std::string::npos) return std::nullopt;
  try {
    auto msg = nlohmann::json::parse(data.substr(0, nl));
    SecondStart start;
    for (const auto& a : msg.at("args")) start.args.push_back(a.get<std::string>());
    start.cwd = msg.at("cwd").get<std::string>();
    return start;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace talvo::platform
