/*
 * Fills the shared state's starting values and writes its two status records as JSON. The
 * constructor derives the tunnel and session paths from the data and resource folders.
 */
#include "src/core/app_state.h"

#include <sys/stat.h>

#include "platform/paths.h"
#include "platform/tun_node.h"

namespace talvo::core {

namespace {

template <class T>
nlohmann::ordered_json optional_json(const std::optional<T>& v) {
  // An empty optional becomes JSON null, so its key stays in the record instead of disappearing.
  if (!v) return nullptr;
  return *v;
}

}  // namespace

void to_json(nlohmann::ordered_json& j, const DnsStatus& s) {
  // Starts from an empty object: earlier content of j is dropped, and the ordered type keeps the
  // keys in the order assigned below.
  j = nlohmann::ordered_json::object();
  j["active"] = s.active;
  j["server"] = optional_json(s.server);
  j["zones"] = s.zones;
  j["verified"] = optional_json(s.verified);
  j["lastError"] = optional_json(s.last_error);
}

void to_json(nlohmann::ordered_json& j, const RegisterResult& r) {
  j = nlohmann::ordered_json::object();
  j["result"] = r.result;
  j["at"] = optional_json(r.at);
  j["reason"] = optional_json(r.reason);
}

AppState::AppState(std::shared_ptr<http::Client> client,
                   std::map<std::string, std::string> initial_cookies,
                   const std::filesystem::path& data_dir, const std::filesystem::path& resource_dir)
    : http(std::move(client)),
      session_file(data_dir / "session.json"),
      tunnel_state(nlohmann::json{{"state", "off"}}) {
  cookies.values = std::move(initial_cookies);
  tunnel.service_exe = resource_dir / "resources" / "tunnel" / talvo::platform::kTunnelServiceName;
  tunnel.key_file = data_dir / "tunnel.key";
  tunnel.log_file = data_dir / "tunnel.log";
}

bool wintun_present(const TunnelControl& tunnel) {
  struct stat st {};
  // Without the service program the answer is no, and the device is not looked at.
  if (stat(tunnel.service_exe.c_str(), &st) != 0) return false;
  return talvo::platform::tunDevicePresent();
}

}  // namespace talvo::core
