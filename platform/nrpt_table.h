#pragma once

// The name-resolution policy table of this machine. Windows keeps it in the
// DNS client; here it is one system-wide file that the stand-in PowerShell
// changes (as root only, as changing the table needs elevation on Windows)
// and that everyone may read. The resolver below applies it the way the
// Windows resolver does: a name under a rule's namespace is asked of the
// rule's name server.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "platform/ip.h"

namespace talvo::platform {

inline constexpr const char* kNrptTableFile = "/var/lib/talvo-powershell/nrpt.json";

struct NrptRule {
  std::string name;  // "{GUID}"
  std::vector<std::string> namespaces;
  std::vector<std::string> nameServers;
  std::string comment;
  bool operator==(const NrptRule&) const = default;
};

struct NrptTable {
  std::vector<NrptRule> rules;
  std::uint64_t cacheClears = 0;  // how often the DNS client cache was cleared
  bool operator==(const NrptTable&) const = default;
};

// A missing file is an empty table; a file that is not a table is an error.
Result<NrptTable> readNrptTable(const std::string& path);
// Replaces the file atomically (mode 0644).
Error writeNrptTable(const std::string& path, const NrptTable& table);

// The first rule, in table order, with a namespace that covers the host
// (".zone" covers names under the zone, "zone" the zone itself; letters
// compared without regard to case).
std::optional<NrptRule> nrptRuleFor(const NrptTable& table, std::string_view host);

// Resolves a host name as the system resolver does with the table applied:
// under a rule, one A query to the rule's first name server (UDP port 53,
// 2.5 s); otherwise getaddrinfo.
Result<std::vector<IpAddr>> lookupHostWithPolicy(const std::string& host,
                                                 const std::string& tablePath);

// One A query for `host` to the server (an IPv4 address) at the port; the
// IPv4 addresses of its answer. Waits 2.5 s at most.
Result<std::vector<IpAddr>> queryNameServer(const std::string& host, const std::string& server,
                                            std::uint16_t port);

}  // namespace talvo::platform
