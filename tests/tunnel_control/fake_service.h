#pragma once

// A tunnel service of the test's own on the real pipe transport: it listens
// under a pipe name in a private pipe folder, reads one request line per
// connection, records it and answers what the test's handler says (a raw
// reply text, or nothing: the connection is closed without a reply).

#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/pipe.h"

namespace talvo::tunnel_control::testing {

class FakeService {
 public:
  using Handler = std::function<std::optional<std::string>(const nlohmann::json& request)>;

  FakeService(const std::string& root, const std::string& name, Handler handler)
      : handler_(std::move(handler)) {
    auto listener = platform::PipeListener::listen(name, getuid(), root);
    if (!listener) {
      ADD_FAILURE() << "listen: " << listener.error().text;
      return;
    }
    listener_ = std::move(listener.value());
    thread_ = std::thread([this] { serve(); });
  }
  ~FakeService() { stop(); }
  FakeService(const FakeService&) = delete;
  FakeService& operator=(const FakeService&) = delete;

  // Stops listening: the pipe is gone, as after the service's exit.
  void stop() {
    if (listener_) listener_->close();
    if (thread_.joinable()) thread_.join();
  }

  // Removes the pipe without waiting, so that a handler can make the
  // service go away as it answers.
  void hang_up() {
    if (listener_) listener_->close();
  }

  std::vector<nlohmann::json> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }
  std::vector<std::string> commands() const {
    std::vector<std::string> out;
    for (const auto& r : requests()) out.push_back(r.value("cmd", std::string("?")));
    return out;
  }

  // A reply line of a JSON value.
  static std::optional<std::string> line(const nlohmann::json& value) {
    return value.dump() + "\n";
  }

 private:
  void serve() {
    while (true) {
      auto conn = listener_->accept();
      if (!conn) return;
      auto text = conn.value().readLine();
      nlohmann::json request = nlohmann::json::parse(text ? text.value() : std::string(), nullptr,
                                                     /*allow_exceptions=*/false);
      {
        std::lock_guard lock(mu_);
        requests_.push_back(request);
      }
      if (auto reply = handler_(request)) (void)conn.value().writeAll(*reply);
    }
  }

  Handler handler_;
  std::unique_ptr<platform::PipeListener> listener_;
  std::thread thread_;
  mutable std::mutex mu_;
  std::vector<nlohmann::json> requests_;
};

}  // namespace talvo::tunnel_control::testing
