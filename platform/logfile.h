#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace talvo::platform {

// The tunnel service's log file. The service runs as root but writes into a
// folder of the unelevated user, so the file is never reached through a
// link: each folder of the path is opened in turn without following one,
// and everything after that happens relative to the last. Writes from several threads need a lock
// of the caller's; each write is one system call.
class LogFile {
 public:
  // A fresh file at path (an old one is deleted first), mode 0644; nullptr
  // for an empty or relative path, a path with ".." in it, a path any of
  // whose folders is a symbolic link, something at path that is not a
  // regular file (a link, a FIFO, a device: left alone), or a file that
  // cannot be created.
  static std::unique_ptr<LogFile> create(const std::string& path);
  ~LogFile();
  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;

  // Writes data in one call; gives the bytes written (0 on an error).
  size_t write(std::string_view data);

 private:
  explicit LogFile(int fd) : fd_(fd) {}
  int fd_;
};

}  // namespace talvo::platform
