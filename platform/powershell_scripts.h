#pragma once

// The fixed text of every PowerShell script the two programs run, in one
// place: the desktop program and the tunnel service build their scripts from
// these pieces, and the stand-in (tools/powershell) reads scripts by the
// same pieces, so that a changed script cannot go out of step with what the
// stand-in runs. Between the pieces go single-quoted values (a tag, a
// server, a list of namespaces, a path).

#include <string_view>

namespace talvo::platform::ps_script {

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
