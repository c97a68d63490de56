/*
 * Keeps the DNS servers of each link and a flush count in memory, behind one mutex. An operation
 * first asks faults for a planted failure, then takes the lock and checks running_, so a refused
 * call changes nothing. Tests read the outcome through links and flushes, which answer even while
 * the service counts as stopped.
 */
#include "platform/testing/fake_dns_settings.h"

namespace talvo::platform::testing {

namespace {

Error unavailable() { return Error::make(Errc::Unsupported, "systemd-resolved is not running"); }

}  // namespace

void FakeDnsSettings::setRunning(bool running) {
  std::lock_guard lock(mu_);
  running_ = running;
}

std::map<int, std::vector<IpAddr>> FakeDnsSettings::links() const {
  std::lock_guard lock(mu_);
  return links_;
}

int FakeDnsSettings::flushes() const {
  std::lock_guard lock(mu_);
  return flushes_;
}

bool FakeDnsSettings::available() {
  if (faults.hit("available")) return false;
  std::lock_guard lock(mu_);
  return running_;
}

Error FakeDnsSettings::setServers(int index, const std::vector<IpAddr>& servers) {
  std::string detail = std::to_string(index);
  for (const auto& s : servers) detail += " " + s.text();
  if (Error e = faults.hit("setServers", detail)) return e;
  std::lock_guard lock(mu_);
  // Checked before running_, so an empty list is Invalid even when the service is stopped.
  // Clearing a link goes through revert.
  if (servers.empty()) {
    return Error::make(Errc::Invalid,
                       "set DNS servers of link " + std::to_string(index) + ": none given");
  }
  if (!running_) return unavailable();
  links_[index] = servers;
  return {};
}

Error FakeDnsSettings::revert(int index) {
  if (Error e = faults.hit("revert", std::to_string(index))) return e;
  std::lock_guard lock(mu_);
  if (!running_) return unavailable();
  // Reverting a link that has no servers set succeeds too.
  links_.erase(index);
  return {};
}

Error FakeDnsSettings::flushCache() {
  if (Error e = faults.hit("flushCache")) return e;
  std::lock_guard lock(mu_);
  if (!running_) return unavailable();
  ++flushes_;
  return {};
}

}  // namespace talvo::platform::testing
