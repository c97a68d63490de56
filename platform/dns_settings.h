#pragma once

// The machine's DNS server settings of an interface and its resolver cache:
// IP Helper and the DNS client on Windows; systemd-resolved here, when it
// runs. Without it, available() is false and the calls fail with
// Unsupported, so that the caller can say so plainly.

#include <memory>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/ip.h"

namespace talvo::platform {

class DnsSettings {
 public:
  virtual ~DnsSettings() = default;
  virtual bool available() = 0;
  // Makes servers the interface's DNS servers and sends every name there.
  virtual Error setServers(int index, const std::vector<IpAddr>& servers) = 0;
  // Forgets what setServers gave the interface.
  virtual Error revert(int index) = 0;
  virtual Error flushCache() = 0;
};

// The real one: systemd-resolved, reached through resolvectl at its fixed
// path (never through PATH) and known to run by its socket.
DnsSettings& systemDnsSettings();

// The same over other paths and processes, for tests of what it runs.
struct ResolvedPaths {
  std::string resolvectl = "/usr/bin/resolvectl";
  // resolved listens here while it runs.
  std::string socket = "/run/systemd/resolve/io.systemd.Resolve";
};
class Processes;
std::unique_ptr<DnsSettings> makeResolvedDnsSettings(Processes& processes,
                                                     ResolvedPaths paths = {});

}  // namespace talvo::platform
