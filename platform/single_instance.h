#pragma once

// One running instance per user: the first start holds a lock file and
// listens on a Unix socket in the user's private runtime folder, both named
// after the application identifier; a later start sends its command line and
// working folder there and ends.

#include <sys/types.h>
#include <sys/un.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/unique_fd.h"

namespace talvo::platform {

struct SecondStart {
  std::vector<std::string> args;
  std::string cwd;
};

class SingleInstance {
 public:
  struct Acquired {
    // Set when this process is the first instance.
    std::unique_ptr<SingleInstance> primary;
    // True when the running instance took this start's command line.
    bool handedOver = false;
  };

  // Becomes the first instance, or hands `args` and `cwd` to the running one
  // (waiting up to about 2 s for it to listen while it is still starting);
  // an error when neither works.
  static Result<Acquired> acquire(const std::filesystem::path& runtimeDir, const std::string& appId,
                                  const std::vector<std::string>& args, const std::string& cwd);

  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  // The listening socket (non-blocking), for the event loop to watch.
  int listenFd() const { return listenFd_.get(); }

  // One second start's connection while its line arrives. Reading never
  // waits, so that a peer that connects and sends nothing holds up nothing
  // but its own connection.
  class HandOver {
   public:
    enum class Step {
      Reading,   // the line is not whole yet; read again when more arrives
      Complete,  // start() holds the second start's command line
      Dropped,   // the peer ended early, sent too much or something else
    };
    explicit HandOver(UniqueFd fd) : fd_(std::move(fd)) {}
    // The connection (non-blocking), for the event loop to watch.
    int fd() const { return fd_.get(); }
    // Takes what has arrived so far.
    Step read();
    SecondStart& start() { return start_; }

   private:
    UniqueFd fd_;
    std::string data_;
    SecondStart start_;
  };

  // Takes one waiting connection. None when none waits or the peer is
  // another user (whose connection is closed at once).
  std::unique_ptr<HandOver> accept();

  // For tests: which peer users are accepted (default: this process's uid).
  void setPeerCheck(std::function<bool(uid_t)> check) { peerOk_ = std::move(check); }
  const std::filesystem::path& socketPath() const { return socketPath_; }

 private:
  SingleInstance(UniqueFd lockFd, UniqueFd listenFd, std::filesystem::path socketPath);
  // Listens as the first instance, the lock held.
  static Result<Acquired> becomeFirst(UniqueFd lockFd, const std::filesystem::path& socketPath,
                                      const sockaddr_un& addr);

  UniqueFd lockFd_;
  UniqueFd listenFd_;
  std::filesystem::path socketPath_;
  std::function<bool(uid_t)> peerOk_;
};

}  // namespace talvo::platform
