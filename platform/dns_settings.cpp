/*
 * Drives systemd-resolved by running the resolvectl program and turning its exit status and
 * messages into an Error. Before running a command, the calls probe the service's socket, so a
 * stopped service gives Unsupported and no program is started. Setting servers takes three runs in
 * a fixed order, and a failure after the first undoes the link's settings.
 */
#include "platform/dns_settings.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include "platform/processes.h"
#include "platform/unique_fd.h"

namespace talvo::platform {

namespace {

std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  return s;
}

// Resolved's answer, by what resolvectl says about it.
Errc codeOf(const std::string& err) {
  // The first match wins, so a text holding both "No such device" and "Access denied" counts as
  // NotFound. The words are English, which LC_ALL=C in resolvectl() below ensures.
  for (const char* missing : {"No such device", "not known", "No such"})
    if (err.find(missing) != std::string::npos) return Errc::NotFound;
  for (const char* denied : {"Access denied", "Permission denied", "authentication required"})
    if (err.find(denied) != std::string::npos) return Errc::Denied;
  return Errc::System;
}

class ResolvedDnsSettings : public DnsSettings {
 public:
  ResolvedDnsSettings(Processes& processes, ResolvedPaths paths)
      : processes_(processes), paths_(std::move(paths)) {}

  bool available() override {
    if (access(paths_.resolvectl.c_str(), X_OK) != 0) return false;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // sun_path must also hold the ending zero byte, so a path that fills it exactly is refused:
    // with Linux's 108 bytes, 107 characters still fit.
    if (paths_.socket.size() >= sizeof addr.sun_path) return false;
    std::memcpy(addr.sun_path, paths_.socket.c_str(), paths_.socket.size() + 1);
    UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // Nothing is sent. A successful connect shows that something listens, which the socket file
    // alone would not, as it can outlive its listener.
    return fd && connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }

  Error setServers(int index, const std::vector<IpAddr>& servers) override {
    const std::string link = std::to_string(index);
    if (servers.empty())
      return Error::make(Errc::Invalid, "set DNS servers of link " + link + ": none given");
    if (!available()) return unavailable();
    std::vector<std::string> dns = {"dns", link};
    for (const auto& s : servers) dns.push_back(s.text());
    // Every name goes to these servers: the routing domain "~." and the
    // link as the default route for names.
    for (const auto& args : {dns, std::vector<std::string>{"domain", link, "~."},
                             std::vector<std::string>{"default-route", link, "true"}}) {
      if (Error e = resolvectl(args)) {
        // The result of the revert is dropped, so the caller gets the error that stopped the
        // sequence.
        if (args[0] != "dns") resolvectl({"revert", link});  // nothing half-set stays behind
        return e;
      }
    }
    return {};
  }

  Error revert(int index) override {
    if (!available()) return unavailable();
    return resolvectl({"revert", std::to_string(index)});
  }

  Error flushCache() override {
    if (!available()) return unavailable();
    return resolvectl({"flush-caches"});
  }

 private:
  static Error unavailable() {
    return Error::make(Errc::Unsupported, "systemd-resolved is not running");
  }

  Error resolvectl(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {paths_.resolvectl};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string what = "resolvectl";
    for (const auto& a : args) what += " " + a;
    // A fixed environment: nothing of ours (a bus address, a log target)
    // changes what it talks to, and its messages are in English.
    ProcessOptions options;
    options.env = std::vector<std::string>{"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "LC_ALL=C"};
    auto ran = processes_.run(argv, {}, options);
    if (!ran) return ran.error();
    if (ran->exitCode == 0) return {};
    // Standard output serves as the reason only when standard error is empty; if both are blank,
    // the text is built from the exit status or signal.
    std::string why = trimmed(ran->err.empty() ? ran->out : ran->err);
    if (why.empty()) {
      why = ran->exitCode < 0 ? "ended by signal " + std::to_string(ran->signal)
                              : "exit status " + std::to_string(ran->exitCode);
    }
    return Error::make(codeOf(why), what + ": " + why);
  }

  // Held by reference, so it must outlive this object.
  Processes& processes_;
  ResolvedPaths paths_;
};

}  // namespace

std::unique_ptr<DnsSettings> makeResolvedDnsSettings(Processes& processes, ResolvedPaths paths) {
  return std::make_unique<ResolvedDnsSettings>(processes, std::move(paths));
}

DnsSettings& systemDnsSettings() {
  // Built on the first call, and just once even when several threads arrive together.
  static ResolvedDnsSettings settings(systemProcesses(), ResolvedPaths{});
  return settings;
}

}  // namespace talvo::platform
