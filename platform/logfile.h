#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "platform/error.h"
#include "platform/unique_fd.h"

namespace talvo::platform {

// The tunnel service's log file. The service runs as root but writes into a
// folder of the unelevated user, so the file is never reached through a
// link: the folder is opened without following one, and everything after
// that happens relative to it. Writes from several threads need a lock of
// the caller's; each write is one system call.
class LogFile {
 public:
  // A fresh file at path (an old one is deleted first), mode 0644. Invalid
  // for an empty or relative path, a path or folder that is a symbolic
  // link, or a path that holds anything but a regular file (a device, a
  // pipe, a socket, a folder); the errno when the file cannot be created.
  static Result<std::unique_ptr<LogFile>> create(const std::string& path);
  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;

  // Writes data in one call; gives the bytes written (0 on an error).
  size_t write(std::string_view data);

 private:
  explicit LogFile(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;
};

}  // namespace talvo::platform
