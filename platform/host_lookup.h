#pragma once

#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/ip.h"

namespace talvo::platform {

// Looks a host name up with the system resolver (getaddrinfo), keeping the
// order of its answer; the error's text is the resolver's own reason.
// Blocks for as long as the resolver takes; safe from any thread.
Result<std::vector<IpAddr>> lookupHost(const std::string& host);

}  // namespace talvo::platform
