#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

namespace talvo::platform {

// A user's security identifier on Linux: the Unix-user form S-1-22-1-<uid>.
std::string userSid(uid_t uid);

// The canonical text of a security identifier ("S-1-<authority>" and up to
// 15 sub-authorities, all decimal without leading zeros); nullopt when the
// text is not one.
std::optional<std::string> parseSid(std::string_view text);

// The uid a SID names: S-1-22-1-<uid> gives that uid and S-1-5-18 (the
// system account) gives 0; every other SID (groups, well-known principals)
// names no single Linux user.
std::optional<uid_t> sidUid(std::string_view text);

}  // namespace talvo::platform
