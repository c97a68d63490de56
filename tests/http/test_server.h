#pragma once

// A small HTTPS server on loopback for the API client's tests. Each test
// scripts the bytes it answers with, so that heads, bodies and connection
// ends can be exactly what the test needs. Its certificate is made when the
// server starts and the client trusts only that one file.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "platform/testing/temp_dir.h"

namespace talvo::http::testing {

using platform::testing::TempDir;

// One request as the server read it.
struct Received {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;  // in order
  std::string body;
  // The values of every header of that name (case-insensitive).
  std::vector<std::string> all(std::string_view name) const;
  bool has(std::string_view name) const { return !all(name).empty(); }
  std::string header(std::string_view name) const;  // the first, or ""
};

class TestServer {
 public:
  // One accepted connection, as the script sees it.
  class Connection {
   public:
    virtual ~Connection() = default;
    virtual void write(std::string_view bytes) = 0;
    // Waits, but returns early when the server is being stopped.
    virtual void pause(std::chrono::milliseconds how_long) = 0;
    // Ends the connection without a TLS close, as a dropped one ends.
    virtual void drop() = 0;
  };
  using Script = std::function<void(const Received&, Connection&)>;

  TestServer();
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  // What every following connection is answered with; the default answers
  // 200 with {} in JSON.
  void respond(Script script);
  // Shorthand for a fixed answer.
  void respond_with(std::string bytes);

  std::string base() const;  // "https://127.0.0.1:<port>"
  int port() const { return port_; }
  const std::filesystem::path& ca_file() const { return ca_file_; }
  const std::filesystem::path& dir() const { return dir_.path(); }

  std::vector<Received> requests() const;
  Received last_request() const;
  int connections() const { return connections_.load(); }

  // An HTTP/1.1 response with Content-Length and Connection: close.
  static std::string response(int status, std::string_view body,
                              const std::vector<std::string>& headers = {});

 private:
  struct Tls;
  void accept_loop();
  void serve(int fd);

  TempDir dir_;
  std::filesystem::path ca_file_;
  Tls* tls_ = nullptr;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> connections_{0};
  mutable std::mutex mutex_;
  std::condition_variable stopped_;
  Script script_;
  std::vector<Received> requests_;
  std::vector<std::thread> workers_;
  std::thread acceptor_;
};

// A loopback port that nothing listens on (bound, then closed).
int closed_port();

// A loopback listener that never accepts and whose queue is already full, so
// that a further connection attempt gets no answer until it gives up.
class StalledListener {
 public:
  StalledListener();
  ~StalledListener();
  StalledListener(const StalledListener&) = delete;
  StalledListener& operator=(const StalledListener&) = delete;
  int port() const { return port_; }

 private:
  int listen_fd_ = -1;
  std::vector<int> fillers_;
  int port_ = 0;
};

}  // namespace talvo::http::testing
