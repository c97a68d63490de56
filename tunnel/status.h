#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tunnel/json.h"

namespace tunnel {

// The service's own version, in `version`, the first log line of `run` and
// every status record.
inline constexpr const char* kServiceVersion = "0.2.0";

// What a running service reports about its session: written by the session
// and by the control server, passed to the page unchanged.
struct Status {
  std::string state;
  std::string error;
  std::string stopReason;
  std::string gameId;
  std::string gameName;
  bool gameRunning = false;
  std::vector<uint32_t> gamePids;
  bool gameSeen = false;
  int64_t autoStopInSec = 0;
  int64_t startedAt = 0;    // milliseconds since 1970
  int64_t handshakeAt = 0;  // milliseconds since 1970; 0 before the first
  uint64_t rxBytes = 0;
  uint64_t txBytes = 0;
  uint64_t rejectedIpv6 = 0;
  std::string address;
  std::string endpoint;
  bool dnsModeStopped = false;
  std::string version = kServiceVersion;

  // The record in field order, the fields that may be empty left out when
  // they are.
  json::Out toJson() const;
};

}  // namespace tunnel
