#pragma once

// Small IPv4 ICMP echo packets for the self-test and the engine's tests.

#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace talvo::engine {

using Ipv4 = std::array<std::uint8_t, 4>;

// "10.77.0.2" to its four bytes; false for anything but a dotted quad.
bool ParseIpv4(std::string_view text, Ipv4* out);

struct IcmpEcho {
  Ipv4 src{};
  Ipv4 dst{};
  bool reply = false;  // echo reply (type 0) or request (type 8)
  std::uint16_t id = 0;
  std::uint16_t seq = 0;
  std::vector<std::uint8_t> payload;
};

// A complete IPv4 packet (TTL 64, both checksums set) carrying the echo.
std::vector<std::uint8_t> BuildIcmpEcho(const IcmpEcho& echo);
// Reads an echo request or reply; false for any other packet or a bad checksum.
bool ParseIcmpEcho(std::span<const std::uint8_t> packet, IcmpEcho* out);

}  // namespace talvo::engine
