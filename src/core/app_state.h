#pragma once

// The desktop program's one record of shared state. Built once by setup_app
// and handed to the framework's managed state (App::state<AppState>()); it
// lives until the process ends.
//
// Lock rules every user keeps: one plain mutex per mutable field; never two
// AppState locks at once; never held across an await, a sleep, network, a
// pipe or a child process; a lock guards only a copy in or a copy out. The
// one exception: the session code rewrites session.json under the cookie
// lock.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "src/core/cookie_jar.h"
#include "src/core/locked.h"
#include "src/framework/tray.h"

namespace talvo::http {
class Client;
}

namespace talvo::core {

// The cached state of game DNS mode.
struct DnsStatus {
  bool active = false;
  std::optional<std::string> server;
  std::int64_t zones = 0;
  std::optional<bool> verified;
  std::optional<std::string> last_error;  // JSON key lastError

  bool operator==(const DnsStatus&) const = default;
};

// The outcome of the last address registration.
struct RegisterResult {
  std::string result = "idle";     // ok, login, no_plan, vpn, failed, idle
  std::optional<std::int64_t> at;  // milliseconds since 1970
  std::optional<std::string> reason;

  bool operator==(const RegisterResult&) const = default;
};

// Both are written with their members in the order of the record (as the
// page reads them), so only into an ordered_json.
void to_json(nlohmann::ordered_json& j, const DnsStatus& s);
void to_json(nlohmann::ordered_json& j, const RegisterResult& r);

// The part of AppState that the tunnel control code receives as a whole.
struct TunnelControl {
  std::filesystem::path service_exe;             // resource folder/resources/tunnel/talvo-tunnel
  std::filesystem::path key_file;                // data folder/tunnel.key
  std::filesystem::path log_file;                // data folder/tunnel.log
  Locked<std::optional<std::string>> pipe_name;  // the current control pipe
};

struct AppState {
  AppState(std::shared_ptr<http::Client> client, std::map<std::string, std::string> cookies,
           const std::filesystem::path& data_dir, const std::filesystem::path& resource_dir);
  AppState(const AppState&) = delete;
  AppState& operator=(const AppState&) = delete;

  const std::shared_ptr<http::Client> http;
  CookieJar cookies;
  const std::filesystem::path session_file;
  Locked<DnsStatus> dns_state;
  Locked<RegisterResult> register_state;
  TunnelControl tunnel;
  Locked<nlohmann::json> tunnel_state;
  // The tray menu's status item, which the tray status texts retitle,
  // enable and disable: handed over by the tray's construction; none before
  // (or without) a tray. Its own calls belong to the main thread.
  Locked<std::shared_ptr<framework::MenuItem>> tray_status_item;
};

// Whether a tunnel can be started here: the tunnel service's program is
// present and the TUN device node is there (the stand-in for the Windows
// design's driver library beside the service; only the elevated service
// opens it).
bool wintun_present(const TunnelControl& tunnel);

}  // namespace talvo::core
