#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "src/core/cookie_jar.h"

namespace talvo::http {

using core::CookieJar;

// One request as it goes out: method, address and the headers beyond the
// client's own User-Agent. Header texts are "Name: value" and must already
// have been checked; nothing here looks into them.
struct Request {
  std::string method = "GET";
  std::string url;
  std::vector<std::string> headers;
  std::optional<std::string> body;  // none: no body at all
};

// What came back of one request. `head` tells whether a final response head
// (status line and headers) arrived; without it nothing else counts.
struct Transfer {
  bool head = false;
  bool complete = false;  // the body was read to its end
  long status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // final response, in arrival order
  std::string body;
};

// The one HTTPS client of the program: its default headers and time-outs.
// Shared between threads; every request made through it gets its own
// transfer, so the handle itself is immutable after creation. It keeps no
// cookies of its own and follows no redirects: a redirect is an answer like
// any other.
class Client {
 public:
  struct Settings {
    std::string user_agent = "talvo-desktop/0.2.1";
    std::string accept = "*/*";
    std::chrono::milliseconds connect_timeout{10'000};
    std::chrono::milliseconds request_timeout{25'000};
    // For tests against the project's own loopback server only: the service
    // base address to use instead of the compiled-in one, the one
    // certificate file to trust instead of the system's store, and no proxy
    // settings of the environment. The program never sets any of them.
    std::string test_service_base;
    std::string test_ca_file;
    bool test_no_proxy = false;
    // For a service on this machine's loopback: the one certificate
    // authority to trust, as PEM text, instead of the system's store, and
    // no proxy of the environment. Only a build for a local run sets it,
    // from the authority compiled into it; the shipped build leaves it empty.
    std::string loopback_ca_pem;
  };

  // Initialises the HTTPS library once per process. Throws std::runtime_error
  // with the library's text when it cannot be set up.
  static std::shared_ptr<Client> create(Settings settings);
  static std::shared_ptr<Client> create() { return create(Settings{}); }

  const Settings& settings() const { return settings_; }

  // Sends one request and waits for its end (blocking; call it from a
  // blocking job). Thread-safe. The process must ignore SIGPIPE, as the
  // program does from its start: the library is told not to touch signals.
  Transfer perform(const Request& request) const;

 private:
  explicit Client(Settings settings) : settings_(std::move(settings)) {}
  Settings settings_;
};

}  // namespace talvo::http
