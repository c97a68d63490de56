#pragma once

// The policy table as the name-service module reads it: the JSON file that
// the stand-in PowerShell writes, turned into a compact form in a buffer of
// the caller's. Nothing here allocates, throws or keeps state, because the
// module runs inside every program that resolves a name.

#include <cstddef>
#include <cstdint>

namespace talvo::nss {

// Taken only from root: the folder and the file must be root's and neither
// writable by a group or others, the folder no link and the file reached
// without following one (docs/nss-module.md).
inline constexpr const char* kTableFolder = "/var/lib/talvo-powershell";
inline constexpr const char* kTableName = "nrpt.json";

// A bigger file is not a table of ours: 500 zones of the longest kind take
// about a quarter of this.
inline constexpr std::size_t kMaxTableBytes = 1u << 20;

// The compiled form is never longer than the text it came from.
inline constexpr std::size_t compiledCapacity(std::size_t textSize) { return textSize + 32; }

struct Server {
  int family = 0;  // AF_INET or AF_INET6; 0 when the rule names no server
  unsigned char addr[16] = {};
};

// Parses the table's text into out. False when the text is not a table
// (not JSON, "rules" missing or not a list of rules, a rule without its
// namespace or name server lists, a first name server that is not an IP
// address, nesting deeper than a table has); out is then unusable.
bool compileTable(const char* text, std::size_t size, unsigned char* out, std::size_t cap,
                  std::size_t* used);

enum class Match {
  None,      // no rule's namespace covers the name
  NoServer,  // a rule covers it but names no server: the name resolves as usual
  Server,    // a rule covers it; its first name server is in *server
};

// The first rule, in table order, with a namespace that covers the host
// (".zone" covers names under the zone, "zone" the zone itself; ASCII
// letters compared without regard to case; one trailing dot of the host
// ignored).
Match findRule(const unsigned char* compiled, std::size_t size, const char* host,
               std::size_t hostLen, Server* server);

}  // namespace talvo::nss
