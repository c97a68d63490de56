#pragma once

// The fixed text of every PowerShell script the two programs run, in one
// place: the desktop program and the tunnel service build their scripts from
// these pieces, and the stand-in (tools/powershell) reads scripts by the
// same pieces, so that a changed script cannot go out of step with what the
// stand-in runs. Between the pieces go single-quoted values (a tag, a
// server, a list of namespaces, a path).

#include <cstddef>
#include <string_view>

namespace talvo::platform::ps_script {

// The comment that marks game DNS mode's rules.
inline constexpr std::string_view kRuleTag = "talvo";
// The most zones one rule covers; each gives two namespaces.
inline constexpr std::size_t kMaxRuleZones = 500;

// The values a rule may carry, checked where a script is built and again on
// the elevated side that runs it, so no quoting beyond the single quotes is
// ever needed.
//
// A zone: at most 253 bytes, at least one dot, labels of 1-63 bytes of a-z,
// 0-9 and '-' that neither begin nor end with '-'.
constexpr bool isZone(std::string_view name) {
  if (name.size() > 253 || name.find('.') == std::string_view::npos) return false;
  std::size_t start = 0;
  while (start <= name.size()) {
    std::size_t dot = name.find('.', start);
    if (dot == std::string_view::npos) dot = name.size();
    const std::string_view label = name.substr(start, dot - start);
    if (label.empty() || label.size() > 63) return false;
    if (label.front() == '-' || label.back() == '-') return false;
    for (char c : label) {
      if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
    }
    start = dot + 1;
  }
  return true;
}

// A rule's namespace: a zone itself, or every name under it (the zone with
// a leading dot).
constexpr bool isNamespace(std::string_view name) {
  return isZone(name.starts_with('.') ? name.substr(1) : name);
}

// A name server: four decimal numbers 0-255 joined by dots, ASCII digits
// only, no sign, no leading zero in a number of two or more digits, at most
// 15 characters.
constexpr bool isStrictIpv4(std::string_view text) {
  if (text.empty() || text.size() > 15) return false;
  int parts = 0;
  std::size_t i = 0;
  while (true) {
    const std::size_t start = i;
    int value = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
      value = value * 10 + (text[i] - '0');
      if (value > 255) return false;
      ++i;
    }
    const std::size_t len = i - start;
    if (len == 0 || len > 3) return false;
    if (len > 1 && text[start] == '0') return false;
    ++parts;
    if (i == text.size()) break;
    if (text[i] != '.' || parts == 4) return false;
    ++i;
  }
  return parts == 4;
}

// The elevated inner script: these two lines, the statements, the last two.
inline constexpr std::string_view kStop = "$ErrorActionPreference = 'Stop'";
inline constexpr std::string_view kTry = "try {";
inline constexpr std::string_view kExitZero = "  exit 0";
inline constexpr std::string_view kCatch = "} catch { exit 3 }";

// The rules tagged with a comment: kTagged, the quoted tag, then what is
// done with them.
inline constexpr std::string_view kTagged =
    "Get-DnsClientNrptRule | Where-Object { $_.Comment -eq ";
inline constexpr std::string_view kRemoveTagged =
    " } | ForEach-Object { Remove-DnsClientNrptRule -Name $_.Name -Force }";
inline constexpr std::string_view kQueryTagged =
    " } | Select-Object -First 1 | ForEach-Object { ($_.NameServers -join ',') + '|' + "
    "@($_.Namespace).Count }";

// Adding one rule: kAdd, the quoted namespaces joined by commas,
// kAddServers, the quoted server, kAddComment, the quoted tag, kAddEnd.
inline constexpr std::string_view kAdd = "Add-DnsClientNrptRule -Namespace @(";
inline constexpr std::string_view kAddServers = ") -NameServers ";
inline constexpr std::string_view kAddComment = " -Comment ";
inline constexpr std::string_view kAddEnd = " | Out-Null";

inline constexpr std::string_view kClearCache = "Clear-DnsClientCache";

// The tunnel service's removal that prints how many rules there were:
// kServiceRemove, the quoted tag, kServiceRemoveEnd.
inline constexpr std::string_view kServiceRemove =
    "$r = @(Get-DnsClientNrptRule | Where-Object { $_.Comment -eq ";
inline constexpr std::string_view kServiceRemoveEnd =
    " }); $r | ForEach-Object { Remove-DnsClientNrptRule -Name $_.Name -Force }; $r.Count";

// The plain outer script that runs an inner one elevated and waits: kStop,
// kElevate and the quoted arguments joined by commas, kElevateNoExitCode,
// kElevateExit.
inline constexpr std::string_view kElevate =
    "$p = Start-Process -FilePath 'powershell.exe' -Verb RunAs -WindowStyle Hidden -Wait "
    "-PassThru -ArgumentList ";
inline constexpr std::string_view kElevateNoExitCode =
    "if ($null -eq $p -or $null -eq $p.ExitCode) { exit 1 }";
inline constexpr std::string_view kElevateExit = "exit $p.ExitCode";

// Starting the tunnel service elevated: kStop, kSid, then kLaunchArgs, the
// quoted text before the account's SID, kLaunchArgsSid, the quoted text
// after it, then kLaunch, the quoted program, kLaunchEnd.
inline constexpr std::string_view kSid =
    "$sid = [Security.Principal.WindowsIdentity]::GetCurrent().User.Value";
inline constexpr std::string_view kLaunchArgs = "$a = ";
inline constexpr std::string_view kLaunchArgsSid = " + $sid + ";
inline constexpr std::string_view kLaunch = "Start-Process -FilePath ";
inline constexpr std::string_view kLaunchEnd =
    " -Verb RunAs -WindowStyle Hidden -ArgumentList $a | Out-Null";

}  // namespace talvo::platform::ps_script
