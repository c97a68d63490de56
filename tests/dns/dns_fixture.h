#pragma once

// The program's command table on the headless framework with game DNS
// mode's real pieces: the stand-in PowerShell (with its policy table in a
// private folder), the local HTTPS test server as the service, a resolver
// and a network of the test's own.

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/nrpt_table.h"
#include "platform/processes.h"
#include "platform/testing/env_processes.h"
#include "src/app/command_table.h"
#include "src/app/window_tray.h"
#include "src/core/app_state.h"
#include "src/dns/env.h"
#include "src/framework/headless.h"
#include "src/http/client.h"
#include "tests/http/test_server.h"

namespace talvo::dns::testing {

using namespace std::chrono_literals;
using http::testing::TestServer;

using EnvProcesses = platform::testing::EnvProcesses;

// Answers GET /zones and POST /panel/ips as the test sets them.
struct Service {
  std::mutex mu;
  std::string zones =
      TestServer::response(200, R"({"dnsIp":"10.9.8.7","zones":["b.test","a.test"]})",
                           {"Content-Type: application/json"});
  std::string ips = TestServer::response(200, "{}", {"Content-Type: application/json"});

  void attach(TestServer& server) {
    server.respond([this](const http::testing::Received& r, TestServer::Connection& c) {
      std::string answer;
      {
        std::lock_guard lock(mu);
        if (r.target == "/api/zones") {
          answer = zones;
        } else if (r.target == "/api/panel/ips") {
          answer = ips;
        } else {
          answer = TestServer::response(404, "{}", {"Content-Type: application/json"});
        }
      }
      c.write(answer);
    });
  }
  void set_zones(int status, const std::string& body) {
    std::lock_guard lock(mu);
    zones = TestServer::response(status, body, {"Content-Type: application/json"});
  }
};

inline std::atomic<int> g_tunnel_stops{0};
inline asio::awaitable<void> record_tunnel_stop(framework::App&) {
  ++g_tunnel_stops;
  co_return;
}

class DnsApp : public ::testing::Test {
 protected:
  DnsApp() : data_dir(server.dir() / "data"), table(server.dir() / "nrpt" / "nrpt.json") {
    std::filesystem::create_directories(data_dir);
    std::filesystem::create_directories(table.parent_path());
    processes.set("TALVO_PS_NRPT", table.string());
    service.attach(server);
    g_tunnel_stops = 0;
  }

  void start(std::map<std::string, std::string> cookies = {{"ts", "session"}}) {
    framework::AppBuilder b;
    b.invoke_handler(app::dispatch_command).setup([this, cookies](framework::App& a) {
      http::Client::Settings s;
      s.connect_timeout = 2s;
      s.request_timeout = 5s;
      s.test_service_base = server.base();
      s.test_ca_file = server.ca_file().string();
      s.test_no_proxy = true;
      state = std::make_shared<core::AppState>(http::Client::create(s), cookies, data_dir,
                                               server.dir());
      a.manage(state);
      env = std::make_shared<DnsEnv>();
      env->processes = &processes;
      env->powershell = TALVO_POWERSHELL;
      env->resolve = [this](const std::string& host) -> std::optional<std::vector<std::string>> {
        resolved_host = host;
        // The service's DNS server answers the verification host with its
        // own address once the rule sends the name there.
        auto t = platform::readNrptTable(table.string());
        if (!t) return std::nullopt;
        if (auto rule = platform::nrptRuleFor(t.value(), host)) return rule->nameServers;
        return std::vector<std::string>{"203.0.113.1"};
      };
      env->stop_tunnel = record_tunnel_stop;
      a.manage(env);
      return app::build_tray(a, tunnel_control::TunnelSettings{});
    });
    framework::AppConfig config;
    config.windows.push_back({.label = "main", .visible = false});
    framework::HeadlessApp::Options o;
    o.local_data_dir = data_dir;
    o.resource_dir = server.dir();
    app = std::make_unique<framework::HeadlessApp>(b.take(), config, o);
    ASSERT_TRUE(app->start().ok());
  }

  framework::Answer call(const std::string& name, nlohmann::json args = nlohmann::json::object()) {
    auto a = app->invoke(name, std::move(args), 20s);
    EXPECT_TRUE(a.has_value()) << name << " did not answer";
    return a ? *a : framework::Answer(framework::fail("no answer"));
  }

  platform::NrptTable read_table() const {
    auto t = platform::readNrptTable(table.string());
    EXPECT_TRUE(t.ok()) << (t.ok() ? "" : t.error().text);
    return t.ok() ? t.value() : platform::NrptTable{};
  }

  // Puts a rule in the table as an earlier run would have left it.
  void seed(const platform::NrptRule& rule) {
    auto t = read_table();
    t.rules.push_back(rule);
    ASSERT_FALSE(platform::writeNrptTable(table.string(), t));
  }

  std::vector<nlohmann::json> events(const std::string& name) const {
    std::vector<nlohmann::json> out;
    for (const auto& [n, payload] : app->events()) {
      if (n == name) out.push_back(payload);
    }
    return out;
  }

  int requests_to(const std::string& target) const {
    int n = 0;
    for (const auto& r : server.requests()) n += r.target == target ? 1 : 0;
    return n;
  }

  TestServer server;
  Service service;
  std::filesystem::path data_dir;
  std::filesystem::path table;
  EnvProcesses processes;
  std::shared_ptr<core::AppState> state;
  std::shared_ptr<DnsEnv> env;
  std::unique_ptr<framework::HeadlessApp> app;
  std::string resolved_host;
};

// Changing the policy table needs root, as changing the NRPT needs an
// elevated PowerShell; without root the stand-in would ask through pkexec.
#define SKIP_UNLESS_ROOT()                                                      \
  do {                                                                          \
    if (geteuid() != 0) GTEST_SKIP() << "changing the policy table needs root"; \
  } while (0)

}  // namespace talvo::dns::testing
