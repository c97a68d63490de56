/*
 * Stamps each message with the local time and writes it to the log file until a size cap is
 * passed. openLog puts the created file into a sink that all copies of the returned LogFunc share,
 * and the sink's mutex orders the lines.
 */
#include "tunnel/log.h"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>

#include "platform/logfile.h"
#include "tunnel/text.h"

namespace tunnel {
namespace {

class FileSink : public LogFunc::Sink {
 public:
  explicit FileSink(std::unique_ptr<talvo::platform::LogFile> file) : file_(std::move(file)) {}

  void line(std::string_view message) override {
    std::lock_guard lock(mu_);
    // Checked before the write, so the line that crosses the cap still goes out and only later
    // ones are dropped.
    if (written_ > kLogCap) return;
    written_ += file_->write(logLine(message));
  }

 private:
  std::mutex mu_;  // guards written_ and keeps each line one write
  std::unique_ptr<talvo::platform::LogFile> file_;
  size_t written_ = 0;
};

}  // namespace

std::string logLine(std::string_view message) {
  auto now = std::chrono::system_clock::now();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  time_t secs = static_cast<time_t>(ms / 1000);
  // Division rounds toward zero: -1 ms gives second 0, which is stepped back to -1 while the stamp
  // shows .999.
  if (ms % 1000 < 0) --secs;
  tm local{};
  localtime_r(&secs, &local);
  char stamp[96];
  std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02d %02d:%02d:%02d.%03d ", local.tm_year + 1900,
                local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
                static_cast<int>(((ms % 1000) + 1000) % 1000));
  return stamp + escapeControls(message) + "\n";
}

LogFunc openLog(const std::string& path, uid_t user) {
  auto file = talvo::platform::LogFile::create(path, user);
  if (!file) return {};
  return LogFunc(std::make_shared<FileSink>(std::move(*file)));
}

}  // namespace tunnel
