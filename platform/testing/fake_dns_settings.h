#pragma once

// The machine's DNS settings kept in memory: the servers each link was
// given, and how often the cache was flushed. With `running` false it
// answers as a machine without systemd-resolved does (available() false,
// every call Unsupported). Operations: available (a planted failure makes
// it false), setServers (detail "<index> <servers>"), revert, flushCache.

#include <map>
#include <mutex>
#include <vector>

#include "platform/dns_settings.h"
#include "platform/testing/faults.h"

namespace talvo::platform::testing {

class FakeDnsSettings : public DnsSettings {
 public:
  Faults faults;

  void setRunning(bool running);
  // The servers each link has now.
  std::map<int, std::vector<IpAddr>> links() const;
  int flushes() const;

  bool available() override;
  Error setServers(int index, const std::vector<IpAddr>& servers) override;
  Error revert(int index) override;
  Error flushCache() override;

 private:
  mutable std::mutex mu_;
  bool running_ = true;
  std::map<int, std::vector<IpAddr>> links_;
  int flushes_ = 0;
};

}  // namespace talvo::platform::testing
