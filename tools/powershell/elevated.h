#pragma once

// What the stand-in runs once pkexec has made it root. The polkit action of
// game DNS mode grants one job, changing talvo's game DNS rules, so the
// elevated side runs only the scripts talvo's programs send for it, with
// their values checked again here: whoever may ask for the action chooses
// the whole script, and the desktop program's checks do not bind them.

#include <optional>
#include <string>

#include "tools/powershell/script.h"

namespace talvo::powershell {

// Why the script may not run elevated, or none when it may. It may be:
// - the add script: the removal of the tagged rules, one rule of our tag
//   whose namespaces are DNS names (a zone, or a zone with a leading dot;
//   at most two for each of the most zones a rule covers) and whose server
//   is an IPv4 address, and the cache clear;
// - the off script: the removal and the cache clear;
// - the tunnel service's own removal of the tagged rules;
// - the start of the tunnel service's `run` from the program folder this
//   stand-in lies in, `tunnel_service` (its resources/tunnel/talvo-tunnel).
// Anything else is refused: the query and the elevated runner need no
// rights, and no other program is started.
std::optional<std::string> elevated_refusal(const Script& script,
                                            const std::string& tunnel_service);

// The tunnel service beside the stand-in at `self`:
// <self's folder>/resources/tunnel/talvo-tunnel.
std::string tunnel_service_beside(const std::string& self);

}  // namespace talvo::powershell
