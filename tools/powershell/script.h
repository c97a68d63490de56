#pragma once

// The stand-in's reading of a script: the exact statement shapes that our
// programs emit, with PowerShell's single-quoted strings (the apostrophe and
// the curly single quotes U+2018 to U+201B all open and close one; a doubled
// one stands for itself). Nothing else is understood.

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace talvo::powershell {

// Get-DnsClientNrptRule | Where-Object { $_.Comment -eq '<tag>' } |
//   ForEach-Object { Remove-DnsClientNrptRule -Name $_.Name -Force }
struct RemoveRules {
  std::string tag;
};
// Add-DnsClientNrptRule -Namespace @('<ns>',...) -NameServers '<ip>'
//   -Comment '<tag>' | Out-Null
struct AddRule {
  std::vector<std::string> namespaces;
  std::string server;
  std::string comment;
};
// Clear-DnsClientCache
struct ClearCache {};
using Statement = std::variant<RemoveRules, AddRule, ClearCache>;

// The query of game DNS mode's state.
struct Query {
  std::string tag;
};
// The elevated body: statements that stop at the first error (exit 3).
struct Inner {
  std::vector<Statement> statements;
};
// Starts PowerShell elevated with these arguments, waits, passes its exit
// code on; fails closed.
struct Outer {
  std::vector<std::string> arguments;
};
// Starts a program elevated without waiting: the argument text is
// prefix + the user's SID + suffix.
struct Launch {
  std::string prefix;
  std::string suffix;
  std::string program;
};
// The tunnel service's removal, already elevated, printing the count.
struct ServiceRemove {
  std::string tag;
};
using Script = std::variant<Query, Inner, Outer, Launch, ServiceRemove>;

struct Unsupported {
  std::string statement;  // the first line not understood
};

std::variant<Script, Unsupported> parse_script(std::string_view text);

// Splits a Windows command line's argument text as the C runtime does.
std::vector<std::string> split_windows_arguments(std::string_view text);

// Base64 (standard alphabet, padded) of UTF-16LE text, to UTF-8; none when
// it is not that. Lone surrogates become U+FFFD.
std::optional<std::string> decode_encoded_command(std::string_view b64);

}  // namespace talvo::powershell
