#include "tunnel/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>

#include "tunnel/text.h"

namespace tunnel {
namespace {

class FileSink : public LogFunc::Sink {
 public:
  explicit FileSink(int fd) : fd_(fd) {}
  ~FileSink() override { close(fd_); }

  void line(std::string_view message) override {
    std::lock_guard lock(mu_);
    if (written_ > kLogCap) return;
    std::string l = logLine(message);
    ssize_t n = write(fd_, l.data(), l.size());
    if (n > 0) written_ += static_cast<size_t>(n);
  }

 private:
  std::mutex mu_;
  int fd_;
  size_t written_ = 0;
};

}  // namespace

std::string logLine(std::string_view message) {
  auto now = std::chrono::system_clock::now();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  time_t secs = static_cast<time_t>(ms / 1000);
  if (ms % 1000 < 0) --secs;
  tm local{};
  localtime_r(&secs, &local);
  char stamp[96];
  std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02d %02d:%02d:%02d.%03d ", local.tm_year + 1900, local.tm_mon + 1,
                local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, static_cast<int>(((ms % 1000) + 1000) % 1000));
  return stamp + escapeControls(message) + "\n";
}

LogFunc openLog(const std::string& path) {
  if (path.empty() || path[0] != '/') return {};
  auto slash = path.rfind('/');
  std::string folder = slash == 0 ? "/" : path.substr(0, slash);
  std::string name = path.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") return {};
  // Everything below happens relative to the opened folder, so that a
  // folder swapped for a link after the check is not followed either.
  int dir = open(folder.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir < 0) return {};
  struct stat st {};
  if (fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
    close(dir);
    return {};
  }
  unlinkat(dir, name.c_str(), 0);
  int fd = openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  close(dir);
  if (fd < 0) return {};
  // The creating process's umask must not narrow the file's mode.
  fchmod(fd, 0644);
  return LogFunc(std::make_shared<FileSink>(fd));
}

}  // namespace tunnel
