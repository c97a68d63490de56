#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.h"
#include "platform/unique_fd.h"

namespace talvo::platform {

// The control pipe of the tunnel service. On Windows it is a named pipe
// \\.\pipe\talvo-tunnel-<tail>; here it is a Unix domain stream socket
// <root>/talvo-tunnel-<tail> in a folder that only root may write to
// (/run/talvo), so no other user can take a name first. Both programs map a
// name through pipeSocketPath, so they always agree; the tail never chooses
// a path: it must be lower-case hexadecimal (the desktop program sends 32
// digits), at most kMaxPipeTail of them.
inline constexpr const char* kPipeRoot = "/run/talvo";
inline constexpr std::string_view kPipePrefix = "\\\\.\\pipe\\talvo-tunnel-";
inline constexpr size_t kMaxPipeTail = 64;

using PipeClock = std::chrono::steady_clock;

// Errors of the pipe calls (platform/error.h), by code:
//   Invalid    the name is not a tunnel pipe name
//   NotFound   no server listens under that name
//   Busy       the server's queue stayed full for the whole wait
//   Timeout    a deadline passed
//   Untrusted  the other end is not who it must be
//   Closed     the listener was closed
//   Eof        the other end closed before any byte arrived
//   TooLarge   a line longer than the limit
//   others     a system call failed (sys holds errno)
// A failed read or write carries the system's message alone ("Connection
// reset by peer"): the caller names the operation.

// The socket path of a pipe name under root; none for a name that is not a
// tunnel pipe name.
std::optional<std::string> pipeSocketPath(std::string_view name, std::string_view root = kPipeRoot);

// The identity of the process at the other end, from SO_PEERCRED.
struct PeerCred {
  pid_t pid = 0;
  uid_t uid = 0;
  gid_t gid = 0;
};

// One full-duplex connection, used by one thread at a time. Reads and writes
// fail with Timeout once the deadline (if any) has passed.
class PipeConn {
 public:
  PipeConn() = default;
  explicit PipeConn(UniqueFd fd) : fd_(std::move(fd)) {}

  bool valid() const { return fd_.valid(); }
  int fd() const { return fd_.get(); }
  void setDeadline(PipeClock::time_point t) { deadline_ = t; }
  void clearDeadline() { deadline_.reset(); }

  // Reads what is there, up to len bytes; 0 means the other end closed.
  Result<size_t> read(void* buf, size_t len);
  // Writes all of data, or fails.
  Error writeAll(std::string_view data);
  // Reads up to and including the first line feed, or to the end of the
  // stream; the buffer size only sizes each read. Eof when nothing came,
  // TooLarge past maxLen bytes without a line feed.
  Result<std::string> readLine(size_t bufSize = 4096, size_t maxLen = SIZE_MAX);
  // Reads and drops what the other end sends, up to and including the first
  // line feed (or its end of the stream, the deadline, maxLen bytes), and
  // whatever else has arrived by then. A socket closed with bytes unread
  // resets the connection: the other end then reads a reset where it should
  // read the end of the stream.
  void discardLine(size_t maxLen);
  // Ends our side of the stream; the other end reads end-of-file.
  void closeWrite();
  std::optional<PeerCred> peer() const;
  void close() { fd_.reset(); }

 private:
  Error wait(short events);
  Error expired() const;
  UniqueFd fd_;
  std::optional<PipeClock::time_point> deadline_;
};

// The server side: listens under a pipe name. One thread accepts; close()
// may come from any other thread and ends a waiting accept. The socket belongs to owner
// with owner-only permissions (root reaches it regardless), so only that
// user and root can connect; the server checks each client's SO_PEERCRED
// itself as well.
class PipeListener {
 public:
  // root must be a folder owned by the effective user and writable by no
  // one else; it is created (mode 0755) when missing.
  static Result<std::unique_ptr<PipeListener>> listen(std::string_view name, uid_t owner,
                                                      std::string_view root = kPipeRoot);
  ~PipeListener();

  // Waits for the next connection, up to the deadline when one is given.
  // Closed once close() was called (from any thread).
  Result<PipeConn> accept(std::optional<PipeClock::time_point> deadline = std::nullopt);
  // Stops accepting and removes the socket; safe to call more than once.
  void close();
  const std::string& path() const { return path_; }

 private:
  PipeListener() = default;
  UniqueFd fd_;
  UniqueFd wake_;
  std::string path_;
  ino_t ino_ = 0;
};

// The client side: connects within timeout (retrying while the server's
// queue is full, failing at once with NotFound when nothing listens) and
// then refuses a server whose uid is not serverUid, before a byte is sent.
// The shipped programs always expect root; tests may pass another uid.
struct DialOptions {
  std::string root = kPipeRoot;
  uid_t serverUid = 0;
};
Result<PipeConn> dialPipe(std::string_view name, std::chrono::milliseconds timeout,
                          const DialOptions& opts = {});

}  // namespace talvo::platform
