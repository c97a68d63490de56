#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "platform/error.h"
#include "platform/unique_fd.h"

namespace talvo::platform {

// The tunnel service's log file. The service runs as root but writes into a
// folder of the unelevated user, so the file is never reached through a
// link: each folder of the path is opened in turn without following one,
// and everything after that happens relative to the last. Writes from
// several threads need a lock of the caller's; each write is one system
// call.
class LogFile {
 public:
  // A fresh file at path (an old one is deleted first), mode 0644, owned
  // by owner and their primary group, in a folder that belongs to owner:
  // whatever the service deletes or creates there, owner could have
  // deleted or created as well. Every folder above it belongs to root or to
  // owner, so that no third user's folder lies on the way. Invalid for an
  // empty or relative path, a path with "..", a path any of whose folders
  // is a symbolic link, or something at path that is not a regular file (a
  // link, a FIFO, a device: left alone); Untrusted for a folder of someone
  // else; the errno when the file cannot be created.
  static Result<std::unique_ptr<LogFile>> create(const std::string& path, uid_t owner);
  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;

  // Writes data in one call; gives the bytes written (0 on an error).
  size_t write(std::string_view data);

 private:
  explicit LogFile(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;
};

}  // namespace talvo::platform
