#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <string_view>

#include "tunnel/format.h"

namespace tunnel {

// Writes one formatted message per line; what openLog gives. Safe to call
// from any thread. A default-constructed one discards everything.
class LogFunc {
 public:
  class Sink {
   public:
    virtual ~Sink() = default;
    virtual void line(std::string_view message) = 0;
  };

  LogFunc() = default;
  explicit LogFunc(std::shared_ptr<Sink> sink) : sink_(std::move(sink)) {}

  template <class... A>
  void operator()(std::string_view fmt, const A&... args) const {
    if (sink_) sink_->line(format(fmt, args...));
  }
  bool enabled() const { return sink_ != nullptr; }

 private:
  std::shared_ptr<Sink> sink_;
};

// The size after which every further line is dropped.
inline constexpr size_t kLogCap = 1 << 20;

// Opens the service log at path: a fresh file (mode 0644) each run, in a
// folder of the user whose SID the service was given (user). An empty or
// relative path, a path or folder that is a symbolic link, a folder of
// another user, or a file that cannot be created gives the logger that does
// nothing.
LogFunc openLog(const std::string& path, uid_t user);

// The line as it is written: local time "YYYY-MM-DD HH:MM:SS.mmm", a blank,
// the message with its control characters escaped, a line feed.
std::string logLine(std::string_view message);

}  // namespace tunnel
