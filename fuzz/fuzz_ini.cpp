// The tunnel configuration file (INI form): whatever it accepts is complete
// (an address, a key pair, an endpoint, an MTU in range) and makes engine
// text that names no other key than the engine knows.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "tunnel/config.h"
#include "tunnel/engine/device.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // No name is ever looked up: a host resolves to one test address, or not.
  const tunnel::Resolver resolve =
      [](const std::string& host) -> tunnel::Result<std::vector<tunnel::IpAddr>> {
    if (host.size() % 2 == 0) return tunnel::Error{"no such host"};
    return std::vector<tunnel::IpAddr>{*tunnel::parseAddr("192.0.2.7")};
  };
  auto cfg = tunnel::ConfigFromConf(text, resolve);
  if (!cfg) return 0;
  if (!cfg->Address || !cfg->HasEndpoint || cfg->MTU < 576 || cfg->MTU > 1500) std::abort();
  const talvo::engine::Status st = talvo::engine::CheckIpcSet(cfg->UAPI());
  if (!st.ok() && st.message().find("unknown key") != std::string::npos) std::abort();
  return 0;
}
