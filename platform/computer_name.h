#pragma once

// The computer's name as its user knows it (COMPUTERNAME on Windows): here
// the pretty host name that systemd's host name service keeps in
// /etc/machine-info, else the static host name of /etc/hostname, else the
// kernel's host name.

#include <functional>
#include <optional>
#include <string>

namespace talvo::platform {

struct ComputerNameSources {
  std::string machineInfo = "/etc/machine-info";
  std::string hostnameFile = "/etc/hostname";
  // The kernel's host name (gethostname); none when it cannot be had.
  std::function<std::optional<std::string>()> kernel;
};

// The first of the three that is not empty, as written (nothing trimmed
// but the line's end and the quoting of machine-info); none when all are
// empty or unreadable.
std::optional<std::string> computerName(const ComputerNameSources& sources);

// The same over this machine's files and the kernel's name.
std::optional<std::string> computerName();

}  // namespace talvo::platform
