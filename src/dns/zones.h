#pragma once

// The NRPT rule of game DNS mode: the zones it covers, the server it names,
// and the PowerShell scripts that write, remove and read it.

#include <array>
#include <cstddef>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/powershell_scripts.h"

namespace talvo::dns {

// The comment that marks our rules; the tunnel service removes the same.
inline constexpr std::string_view kRuleTag = platform::ps_script::kRuleTag;

// Game services' domains used when the service's list cannot be used. The
// first is also the question of the DNS probe.
extern const std::array<std::string_view, 49> kBuiltinZones;
// A host under one of the built-in zones (a publisher's account service)
// that the service's DNS server answers with its own address.
inline constexpr std::string_view kVerificationHost = "accounts.ea.com";

inline constexpr std::size_t kMaxZones = platform::ps_script::kMaxRuleZones;

// Four decimal numbers 0-255 joined by dots, ASCII digits only, no sign, no
// leading zero in a number of two or more digits, at most 15 characters.
bool is_strict_ipv4(std::string_view text);

std::string trim_zone_dots(std::string_view text);
// At most 253 bytes, at least one dot, labels of 1-63 bytes of a-z, 0-9
// and '-' that neither begin nor end with '-'.
bool is_valid_zone(std::string_view name);

// The zones of the service's reply (its status and data), sorted, without
// duplicates; none when the reply has any fault, which selects the built-in
// list. A reply whose add script would not fit on one command line is such
// a fault too.
std::optional<std::vector<std::string>> zones_from_reply(int status, const nlohmann::json& data);
std::vector<std::string> builtin_zones();

// '.a.test','a.test','.b.test','b.test'
std::string namespace_list(const std::vector<std::string>& zones);

std::string remove_script();
std::string add_script(const std::vector<std::string>& zones, std::string_view server);
std::string off_script();
std::string query_script();

// Whether the elevated add script for these zones fits into one argument of
// a command line once it is wrapped and encoded twice.
bool add_script_fits(const std::vector<std::string>& zones);

}  // namespace talvo::dns
