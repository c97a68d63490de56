#pragma once

// The name-resolution policy table of this machine. Windows keeps it in the
// DNS client; here it is one system-wide file that the stand-in PowerShell
// changes (as root only, as changing the table needs elevation on Windows)
// and that everyone may read. The system's resolver applies it through the
// name-service module in nss/, which reads the file on its own.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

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
// Replaces the file atomically (mode 0644), in a folder made or checked by
// prepareNrptFolder first.
Error writeNrptTable(const std::string& path, const NrptTable& table);

// The table's folder as the resolver trusts it: made with mode 0755
// whatever the umask; one that is there must be the writer's own (not a
// link) and gets exactly 0755. Everyone on the machine has
// their lookups steered by this table, so nobody else may put one there.
Error prepareNrptFolder(const std::string& path);

// The first rule, in table order, with a namespace that covers the host
// (".zone" covers names under the zone, "zone" the zone itself; letters
// compared without regard to case).
std::optional<NrptRule> nrptRuleFor(const NrptTable& table, std::string_view host);

}  // namespace talvo::platform
