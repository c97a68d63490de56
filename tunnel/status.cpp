/*
 * Builds the JSON object of a status record, passing text through one helper that can drop empty
 * values and testing the optional numbers and lists one by one.
 */
#include "tunnel/status.h"

namespace tunnel {

json::Out Status::toJson() const {
  json::Out o = json::Out::object();
  auto text = [&o](const char* key, const std::string& v, bool omitEmpty) {
    if (!omitEmpty || !v.empty()) o[key] = v;
  };
  text("state", state, false);
  text("error", error, true);
  text("stopReason", stopReason, true);
  text("gameId", gameId, true);
  text("gameName", gameName, true);
  o["gameRunning"] = gameRunning;
  if (!gamePids.empty()) o["gamePids"] = gamePids;
  o["gameSeen"] = gameSeen;
  // A zero here drops the key, whereas the byte counters below are written even at 0.
  if (autoStopInSec != 0) o["autoStopInSec"] = autoStopInSec;
  if (startedAt != 0) o["startedAt"] = startedAt;
  if (handshakeAt != 0) o["handshakeAt"] = handshakeAt;
  o["rxBytes"] = rxBytes;
  o["txBytes"] = txBytes;
  o["rejectedIpv6"] = rejectedIpv6;
  text("address", address, true);
  text("endpoint", endpoint, true);
  if (dnsModeStopped) o["dnsModeStopped"] = true;
  o["version"] = version;
  return o;
}

}  // namespace tunnel
