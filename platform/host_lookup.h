#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace talvo::platform {

// One address of a host-name lookup: 4 bytes for IPv4, 16 for IPv6.
struct HostAddress {
  bool v6 = false;
  std::array<uint8_t, 16> bytes{};
};

// Looks a host name up with the system resolver (getaddrinfo), keeping the
// order of its answer. On failure the list is empty and err says why.
// Blocks for as long as the resolver takes; safe from any thread.
std::vector<HostAddress> lookupHost(const std::string& host, std::string& err);

}  // namespace talvo::platform
