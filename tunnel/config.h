#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tunnel/netaddr.h"
#include "tunnel/result.h"

namespace tunnel {

using Key32 = std::array<uint8_t, 32>;

// The obfuscation parameters, in the order of the session's configuration,
// of the engine text and of check-conf's list.
inline constexpr std::array<const char*, 16> kObfuscationKeys = {
    "jc", "jmin", "jmax", "s1", "s2", "s3", "s4", "h1",
    "h2", "h3",   "h4",   "i1", "i2", "i3", "i4", "i5"};

// The tunnel's own IPv6 address: a unique-local prefix whose 48 bits spell
// the product word in hexadecimal.
inline constexpr const char* kTunnelAddress6 = "fd74:616c:766f::2";
inline constexpr int kTunnelAddress6Bits = 128;

inline constexpr int64_t kDefaultMTU = 1280;
inline constexpr int64_t kDefaultKeepalive = 25;
inline constexpr const char* kDefaultDNS = "1.1.1.1";

// Looks a host name up; the addresses in the order the resolver gave them,
// or an error. The default goes through the system resolver; tests inject
// their own.
using Resolver = std::function<Result<std::vector<IpAddr>>(const std::string& host)>;
Resolver systemResolver();

// Everything a tunnel session is built from.
struct Config {
  Key32 PrivateKey{};
  std::optional<IpAddr> Address;
  std::vector<IpAddr> DNS;
  int64_t MTU = 0;
  Key32 PeerKey{};
  AddrPort Endpoint;
  bool HasEndpoint = false;
  int64_t Keepalive = 0;
  std::vector<std::pair<std::string, std::string>> Obfuscation;

  Config() = default;
  Config(const Config&) = default;
  Config& operator=(const Config&) = default;
  ~Config();

  // Applies the defaults and checks; the first failure is the error.
  MaybeError finish();
  // The text that configures the tunnel engine.
  std::string UAPI() const;
};

// From the device record the service's API issued (raw JSON text) and the
// private key in Base64.
Result<Config> ConfigFromDevice(std::string_view device, std::string_view privateKey,
                                const Resolver& resolve = systemResolver());
// From a tunnel configuration file in INI form.
Result<Config> ConfigFromConf(std::string_view text, const Resolver& resolve = systemResolver());

MaybeError checkObfuscation(std::string_view key, std::string_view value);
Result<Key32> parseKey(std::string_view text);
Result<IpAddr> parseAddress(std::string_view text);
std::vector<IpAddr> parseDNS(std::string_view text);
Result<AddrPort> resolveEndpoint(std::string_view text, const Resolver& resolve = systemResolver());

// Standard Base64 with padding.
std::string base64(const uint8_t* data, size_t len);

}  // namespace tunnel
