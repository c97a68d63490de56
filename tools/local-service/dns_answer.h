#pragma once

// The local run's DNS answers and its control lines, apart from the sockets
// so that they can be tested without a namespace.

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <vector>

namespace talvo::local {

using Ipv4 = std::array<std::uint8_t, 4>;

// The port on the server's tunnel address where the stand-in game's
// datagrams are echoed and counted.
inline constexpr int kGamePort = 4070;

// The reply to one DNS query, or nothing for a datagram that is not a
// single standard query. A name that is a zone or lies under one gets `own`
// as its A record (no records of other types); any other name is refused,
// since this server knows the game zones alone.
std::vector<std::uint8_t> dnsAnswer(std::span<const std::uint8_t> query,
                                    const std::vector<std::string>& zones, const Ipv4& own);

Ipv4 networkOf(const Ipv4& address, int prefix);
std::string ipText(const Ipv4& address);

}  // namespace talvo::local
