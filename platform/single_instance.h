#pragma once

// One running instance per user: the first start holds a lock file and
// listens on a Unix socket in the user's private runtime folder, both named
// after the application identifier; a later start sends its command line and
// working folder there and ends.

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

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
    bool handed_over = false;
    std::string error;  // neither of the above
  };

  // Becomes the first instance, or hands `args` and `cwd` to the running one
  // (waiting up to about 2 s for it to listen while it is still starting).
  static Acquired acquire(const std::filesystem::path& runtime_dir, const std::string& app_id,
                          const std::vector<std::string>& args, const std::string& cwd);

  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  // The listening socket (non-blocking), for the event loop to watch.
  int listen_fd() const { return listen_fd_; }
  // Takes one pending connection. None when there is none, the peer is
  // another user, or its message is not a second start's.
  std::optional<SecondStart> accept_one();

  // For tests: which peer users are accepted (default: this process's uid).
  void set_peer_check(std::function<bool(uid_t)> check) { peer_ok_ = std::move(check); }
  const std::filesystem::path& socket_path() const { return socket_path_; }

 private:
  SingleInstance(int lock_fd, int listen_fd, std::filesystem::path socket_path);

  int lock_fd_;
  int listen_fd_;
  std::filesystem::path socket_path_;
  std::function<bool(uid_t)> peer_ok_;
};

}  // namespace talvo::platform
