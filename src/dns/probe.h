#pragma once

// The DNS probe: one hand-built query over UDP straight to the server
// (bypassing the resolver and its rules) and the time until its answer.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/ip.h"

namespace talvo::dns {

// XORed into the clock's nanoseconds to make the query id.
inline constexpr std::uint16_t kProbeIdConstant = 0x5a17;

// A standard recursive A query for `name` with this id.
std::string probe_datagram(std::uint16_t id, std::string_view name);
std::uint16_t probe_id();

// Milliseconds until the answer, or none (any failure, no answer in time).
std::optional<std::int64_t> dns_ping_blocking(const platform::IpAddr& server,
                                              std::uint16_t port = 53);

}  // namespace talvo::dns
