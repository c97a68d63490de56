#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace talvo::http {

// The cookie map of the session, ordered by name, behind its own lock.
struct CookieJar {
  std::mutex lock;
  std::map<std::string, std::string> values;
};

// The one HTTPS client of the program: its default headers and time-outs.
// Shared between threads; every request made through it gets its own
// transfer, so the handle itself is immutable after creation.
class Client {
 public:
  struct Settings {
    std::string user_agent = "talvo-desktop/0.2.1";
    std::string accept = "*/*";
    std::chrono::milliseconds connect_timeout{10'000};
    std::chrono::milliseconds request_timeout{25'000};
  };

  // Initialises the HTTPS library once per process. Throws std::runtime_error
  // with the library's text when it cannot be set up.
  static std::shared_ptr<Client> create(Settings settings);
  static std::shared_ptr<Client> create() { return create(Settings{}); }

  const Settings& settings() const { return settings_; }

 private:
  explicit Client(Settings settings) : settings_(std::move(settings)) {}
  Settings settings_;
};

}  // namespace talvo::http
