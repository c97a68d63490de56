// The stand-in for Windows PowerShell: the same command line, the exact
// script shapes that talvo and talvo-tunnel emit, run against the machine's
// policy table file. See docs/powershell-stand-in.md.

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/dns_settings.h"
#include "platform/elevation.h"
#include "platform/nrpt_table.h"
#include "platform/processes.h"
#include "platform/sid.h"
#include "platform/spawn.h"
#include "platform/unique_fd.h"
#include "tools/powershell/elevated.h"
#include "tools/powershell/script.h"

namespace {

using namespace talvo;
using namespace talvo::powershell;

constexpr int kUsage = 64;
constexpr const char* kPkexec = "/usr/bin/pkexec";
constexpr const char* kNscd = "/usr/sbin/nscd";
constexpr const char* kNscdSocket = "/var/run/nscd/socket";

std::string env_or(const char* name, const std::string& fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::string(v) : fallback;
}

std::string table_path() { return env_or("TALVO_PS_NRPT", platform::kNrptTableFile); }

bool cmdlet_fails(const std::string& cmdlet) {
  const std::string list = "," + env_or("TALVO_PS_FAIL", "") + ",";
  return list.find("," + cmdlet + ",") != std::string::npos;
}

bool elevated() { return geteuid() == 0; }

void log_run(const std::string& shape, int code) {
  const std::string path = env_or("TALVO_PS_LOG", "");
  if (path.empty()) return;
  std::ofstream out(path, std::ios::app);
  out << shape << ' ' << (elevated() ? "elevated" : "plain") << ' ' << code << '\n';
}

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// PowerShell's -eq on strings ignores case.
bool eq_ci(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

void error_record(const std::string& cmdlet, const std::string& message) {
  std::fprintf(stderr, "%s : %s\n    + CategoryInfo          : NotSpecified: (:) [%s]\n",
               cmdlet.c_str(), message.c_str(), cmdlet.c_str());
}

// The table, changed under an exclusive lock beside it.
class TableLock {
 public:
  explicit TableLock(const std::string& path) {
    // The folder is made (or put right) before the lock file goes into it, so
    // that the caller's umask never leaves either open to other users.
    if (platform::prepareNrptFolder(path)) return;
    fd_ = ::open((path + ".lock").c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd_ < 0) return;
    ::fchmod(fd_, 0644);
    flock(fd_, LOCK_EX);
  }
  ~TableLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  TableLock(const TableLock&) = delete;
  TableLock& operator=(const TableLock&) = delete;

 private:
  int fd_ = -1;
};

bool read_table(platform::NrptTable& table) {
  if (cmdlet_fails("Get-DnsClientNrptRule")) {
    error_record("Get-DnsClientNrptRule", "The DNS client service is not available.");
    return false;
  }
  auto t = platform::readNrptTable(table_path());
  if (!t) {
    error_record("Get-DnsClientNrptRule", t.error().text);
    return false;
  }
  table = std::move(t).value();
  return true;
}

bool write_table(const platform::NrptTable& table, const std::string& cmdlet) {
  if (auto e = platform::writeNrptTable(table_path(), table)) {
    error_record(cmdlet, e.text);
    return false;
  }
  return true;
}

bool may_change(const std::string& cmdlet) {
  if (cmdlet_fails(cmdlet)) {
    error_record(cmdlet, "The operation failed.");
    return false;
  }
  if (!elevated()) {
    error_record(cmdlet, "Access is denied.");
    return false;
  }
  return true;
}

std::string new_rule_name() {
  std::random_device rd;
  char buf[64];
  std::snprintf(buf, sizeof buf, "{%08x-%04x-%04x-%04x-%04x%08x}", rd(), rd() & 0xFFFF,
                (rd() & 0x0FFF) | 0x4000, (rd() & 0x3FFF) | 0x8000, rd() & 0xFFFF, rd());
  return buf;
}

// Forgets what the machine's resolver caches remember, so that names under
// a rule that just came or went are asked again: systemd-resolved's cache
// when it runs, nscd's hosts cache when it runs. The module itself keeps no
// answers. A machine with neither has nothing to clear.
bool clear_machine_caches() {
  platform::DnsSettings& resolved = platform::systemDnsSettings();
  if (resolved.available()) {
    if (auto e = resolved.flushCache()) {
      error_record("Clear-DnsClientCache", e.text);
      return false;
    }
  }
  if (access(kNscd, X_OK) == 0 && access(kNscdSocket, F_OK) == 0) {
    platform::ProcessOptions options;
    options.env = std::vector<std::string>{"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "LC_ALL=C"};
    auto ran = platform::systemProcesses().run({kNscd, "--invalidate=hosts"}, {}, options);
    if (!ran || ran->exitCode != 0) {
      error_record("Clear-DnsClientCache",
                   "nscd --invalidate=hosts: " + (ran ? ran->out + ran->err : ran.error().text));
      return false;
    }
  }
  return true;
}

// One statement; false when it failed (its error written).
bool run_statement(const Statement& st) {
  const std::string path = table_path();
  if (const auto* r = std::get_if<RemoveRules>(&st)) {
    TableLock lock(path);
    platform::NrptTable table;
    if (!read_table(table)) return false;
    std::vector<platform::NrptRule> kept;
    bool ok = true;
    bool removed = false;
    for (const auto& rule : table.rules) {
      if (!eq_ci(rule.comment, r->tag)) {
        kept.push_back(rule);
        continue;
      }
      if (!may_change("Remove-DnsClientNrptRule")) {
        kept.push_back(rule);
        ok = false;
        continue;
      }
      removed = true;
    }
    if (removed) {
      table.rules = kept;
      if (!write_table(table, "Remove-DnsClientNrptRule")) return false;
    }
    return ok;
  }
  if (const auto* a = std::get_if<AddRule>(&st)) {
    if (!may_change("Add-DnsClientNrptRule")) return false;
    in_addr probe{};
    if (a->namespaces.empty() || inet_pton(AF_INET, a->server.c_str(), &probe) != 1) {
      error_record("Add-DnsClientNrptRule", "The parameter is incorrect.");
      return false;
    }
    TableLock lock(path);
    platform::NrptTable table;
    if (!read_table(table)) return false;
    table.rules.push_back({new_rule_name(), a->namespaces, {a->server}, a->comment});
    return write_table(table, "Add-DnsClientNrptRule");
  }
  if (!may_change("Clear-DnsClientCache")) return false;
  {
    TableLock lock(path);
    platform::NrptTable table;
    if (!read_table(table)) return false;
    ++table.cacheClears;
    if (!write_table(table, "Clear-DnsClientCache")) return false;
  }
  return clear_machine_caches();
}

int run_query(const Query& q) {
  platform::NrptTable table;
  if (!read_table(table)) return 1;
  for (const auto& rule : table.rules) {
    if (!eq_ci(rule.comment, q.tag)) continue;
    std::string servers;
    for (const auto& s : rule.nameServers) servers += (servers.empty() ? "" : ",") + s;
    // PowerShell ends its output lines with CR LF on Windows.
    std::printf("%s|%zu\r\n", servers.c_str(), rule.namespaces.size());
    break;
  }
  return 0;
}

int run_inner(const Inner& inner) {
  for (const auto& st : inner.statements) {
    if (!run_statement(st)) return 3;
  }
  return 0;
}

int run_service_remove(const ServiceRemove& r) {
  platform::NrptTable table;
  std::size_t matched = 0;
  {
    TableLock lock(table_path());
    if (read_table(table)) {
      std::vector<platform::NrptRule> kept;
      bool removed = false;
      for (const auto& rule : table.rules) {
        if (!eq_ci(rule.comment, r.tag)) {
          kept.push_back(rule);
          continue;
        }
        ++matched;
        // Without Stop every failed removal is an error of its own and the
        // script goes on.
        if (may_change("Remove-DnsClientNrptRule")) {
          removed = true;
        } else {
          kept.push_back(rule);
        }
      }
      if (removed) {
        table.rules = kept;
        write_table(table, "Remove-DnsClientNrptRule");
      }
    }
  }
  std::printf("%zu\r\n", matched);
  return 0;
}

// Start-Process's failure as PowerShell reports it; with the Stop
// preference it ends the script with exit code 1.
int start_process_failed(const std::string& reason) {
  std::fprintf(stderr,
               "Start-Process : This command cannot be run due to the error: %s\n"
               "At line:2 char:6\n"
               "    + CategoryInfo          : InvalidOperation: (:) [Start-Process], "
               "InvalidOperationException\n"
               "    + FullyQualifiedErrorId : "
               "InvalidOperationException,Microsoft.PowerShell.Commands.StartProcessCommand\n",
               reason.c_str());
  return 1;
}

constexpr const char* kCancelled = "The operation was canceled by the user.";

// What the elevation prompt answers: the person's choice as the test set it,
// else pkexec's (126: dismissed or refused).
enum class Prompt { Accept, Cancel };
Prompt prompt_setting() {
  return env_or("TALVO_PS_UAC", "accept") == "cancel" ? Prompt::Cancel : Prompt::Accept;
}

std::string self_path() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : p.string();
}

// pkexec's answers when it did not run the program: 126 when the prompt
// was dismissed, 127 when the user is not authorised (or no answer could
// be had).
constexpr int kPkexecDismissed = 126;
constexpr int kPkexecRefused = 127;

// The short name that Linux shows for a process (its program's file name,
// cut to 15 bytes); empty once it has gone.
std::string process_comm(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto open = stat.find('(');
  const auto close = stat.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return {};
  return stat.substr(open + 1, close - open - 1);
}

// What became of a program started through pkexec.
struct Elevation {
  enum { Running, Refused, Ended, Lost } outcome = Lost;
  int code = 0;  // the exit code when Ended
};

// Starts the program through pkexec as our own child and waits until the
// prompt's outcome is known: pkexec has either ended without running the
// program, or has become the program (it runs it in the same process once
// authorised). pkexec refuses to ask for a parent that has gone, so we stay
// until then.
//
// The signal: pkexec keeps the descriptors it inherits while it asks and
// marks them close-on-exec just before it runs the program, so the write end
// of a pipe handed to it closes exactly when it has become the program or
// has ended. A look at the process's name every 50 ms covers a pkexec that
// would close it earlier.
Elevation start_through_pkexec(const std::string& program, const std::vector<std::string>& args,
                               bool new_session, pid_t& pid) {
  Elevation result;
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return result;
  platform::UniqueFd watch(fds[0]);
  platform::UniqueFd handed(fds[1]);
  // Only this thread runs here, so no other child can inherit the end
  // while it is open for pkexec.
  fcntl(handed.get(), F_SETFD, 0);
  std::vector<std::string> argv{kPkexec, program};
  argv.insert(argv.end(), args.begin(), args.end());
  platform::SpawnOptions options{
      platform::Stdio::Null, platform::Stdio::Null, platform::Stdio::Null, std::nullopt, {}};
  options.newSession = new_session;
  auto started = platform::spawn(argv, options);
  handed.reset();
  if (!started) return result;
  pid = started.value().pid;
  auto ended = [&](int status) {
    if (!WIFEXITED(status)) {
      result.outcome = Elevation::Lost;
    } else if (WEXITSTATUS(status) == kPkexecDismissed || WEXITSTATUS(status) == kPkexecRefused) {
      result.outcome = Elevation::Refused;
    } else {
      result.outcome = Elevation::Ended;
      result.code = WEXITSTATUS(status);
    }
    return result;
  };
  // Once the pipe has closed, pkexec does nothing but run the program or
  // end, both at once; the name changes a moment after the close.
  std::optional<std::chrono::steady_clock::time_point> closed;
  for (;;) {
    if (!closed) {
      pollfd p{watch.get(), POLLIN, 0};
      const int ready = poll(&p, 1, 50);
      if (ready < 0 && errno != EINTR) return result;
      if (ready > 0) closed = std::chrono::steady_clock::now();
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) return ended(status);
    const std::string comm = process_comm(pid);
    // An unreadable name (a /proc that hides other users' processes) tells
    // nothing; then the pipe alone decides.
    if (!comm.empty() && comm != "pkexec") break;
    if (closed && std::chrono::steady_clock::now() - *closed > std::chrono::seconds(1)) break;
  }
  result.outcome = Elevation::Running;
  return result;
}

int run_outer(const Outer& o) {
  if (cmdlet_fails("Start-Process")) {
    return start_process_failed("The system cannot find the file specified.");
  }
  if (prompt_setting() == Prompt::Cancel) return start_process_failed(kCancelled);
  const std::string self = self_path();
  if (self.empty()) return start_process_failed("The system cannot find the file specified.");
  if (!elevated() && access(kPkexec, X_OK) != 0) {
    return start_process_failed("The system cannot find the file specified.");
  }
  // Start-Process joins the argument list with blanks into one command line,
  // which the started program splits again by the C runtime's rules.
  std::string line;
  for (const auto& arg : o.arguments) line += (line.empty() ? "" : " ") + arg;
  const std::vector<std::string> args = split_windows_arguments(line);
  pid_t pid = -1;
  if (elevated()) {
    // A hidden window: the elevated run's output goes nowhere.
    std::vector<std::string> argv{self};
    argv.insert(argv.end(), args.begin(), args.end());
    platform::SpawnOptions options{
        platform::Stdio::Null, platform::Stdio::Null, platform::Stdio::Null, std::nullopt, {}};
    auto started = platform::spawn(argv, options);
    if (!started) return start_process_failed(started.error().text);
    pid = started.value().pid;
  } else {
    const Elevation e = start_through_pkexec(self, args, false, pid);
    switch (e.outcome) {
      case Elevation::Refused:
        return start_process_failed(kCancelled);
      case Elevation::Ended:
        return e.code;
      case Elevation::Lost:
        return 1;  // no exit code: the script fails closed
      case Elevation::Running:
        break;
    }
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return start_process_failed(std::strerror(errno));
  }
  if (!WIFEXITED(status)) return 1;  // no exit code: the script fails closed
  return WEXITSTATUS(status);
}

// Starts the program detached: a new session, standard streams on
// /dev/null, nobody waits for it.
bool start_detached(const std::vector<std::string>& argv) {
  const pid_t first = fork();
  if (first < 0) return false;
  if (first == 0) {
    setsid();
    platform::SpawnOptions options{
        platform::Stdio::Null, platform::Stdio::Null, platform::Stdio::Null, std::nullopt, {}};
    auto started = platform::spawn(argv, options);
    _exit(started.ok() ? 0 : 1);
  }
  int status = 0;
  while (waitpid(first, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The account's SID as the launch reads it: an elevated PowerShell keeps its
// user's token, so through pkexec it is the user who asked.
std::string launch_sid() {
  if (const auto caller = platform::pkexecCaller(); caller && caller->uid)
    return platform::userSid(*caller->uid);
  return env_or("TALVO_PS_SID", platform::userSid(getuid()));
}

int run_launch(const Launch& l) {
  const std::string sid = launch_sid();
  const std::vector<std::string> args = split_windows_arguments(l.prefix + sid + l.suffix);
  if (cmdlet_fails("Start-Process") || access(l.program.c_str(), X_OK) != 0) {
    return start_process_failed("The system cannot find the file specified.");
  }
  if (prompt_setting() == Prompt::Cancel) return start_process_failed(kCancelled);
  if (elevated()) {
    std::vector<std::string> argv{l.program};
    argv.insert(argv.end(), args.begin(), args.end());
    if (!start_detached(argv)) {
      return start_process_failed("The system cannot find the file specified.");
    }
    return 0;
  }
  if (access(kPkexec, X_OK) != 0) {
    return start_process_failed("The system cannot find the file specified.");
  }
  // As Start-Process without -Wait: it returns once the prompt was answered
  // and the elevated process exists, and does not wait for it. The program
  // leads a session of its own; once it runs, we leave it to itself.
  pid_t pid = -1;
  switch (start_through_pkexec(l.program, args, true, pid).outcome) {
    case Elevation::Running:
    case Elevation::Ended:
      return 0;
    case Elevation::Refused:
      return start_process_failed(kCancelled);
    case Elevation::Lost:
      break;
  }
  return start_process_failed("The system cannot find the file specified.");
}

int usage(const std::string& what) {
  std::fprintf(stderr, "powershell (stand-in): %s\n", what.c_str());
  return kUsage;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::optional<std::string> script;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string opt;
    for (char c : args[i]) opt += lower(c);
    if (opt == "-noprofile" || opt == "-noninteractive") continue;
    if (opt == "-executionpolicy" || opt == "-windowstyle") {
      if (++i >= args.size()) return usage("missing value of " + args[i - 1]);
      continue;
    }
    if (opt == "-encodedcommand" || opt == "-command") {
      if (i + 2 != args.size()) return usage(args[i] + " takes exactly one argument, the last");
      if (opt == "-command") {
        script = args[i + 1];
      } else {
        script = decode_encoded_command(args[i + 1]);
        if (!script) return usage("-EncodedCommand is not Base64 of UTF-16LE text");
      }
      break;
    }
    return usage("unknown parameter " + args[i]);
  }
  if (!script) return usage("no script given");

  auto parsed = parse_script(*script);
  if (const auto* u = std::get_if<Unsupported>(&parsed)) {
    std::fprintf(stderr, "powershell (stand-in): unsupported script, at: %s\n",
                 u->statement.c_str());
    log_run("unsupported", 1);
    return 1;
  }
  Script s = std::get<Script>(parsed);
  // Through pkexec the script is whatever the one who asked for the action
  // gave: only talvo's own, checked again here, run as root.
  if (const auto caller = platform::pkexecCaller()) {
    const std::string service = tunnel_service_beside(self_path());
    const std::optional<std::string> why =
        caller->uid ? elevated_refusal(s, service) : "the user who asked for it is not known";
    if (why) {
      std::fprintf(stderr, "powershell (stand-in): refused to run this script elevated: %s\n",
                   why->c_str());
      log_run("refused", 1);
      return 1;
    }
    // The program checked, never a path that could lead elsewhere by now.
    if (auto* launch = std::get_if<Launch>(&s)) launch->program = service;
  }
  int code = 0;
  std::string shape;
  if (const auto* q = std::get_if<Query>(&s)) {
    shape = "query";
    code = run_query(*q);
  } else if (const auto* in = std::get_if<Inner>(&s)) {
    shape = "inner";
    code = run_inner(*in);
  } else if (const auto* o = std::get_if<Outer>(&s)) {
    shape = "outer";
    code = run_outer(*o);
  } else if (const auto* l = std::get_if<Launch>(&s)) {
    shape = "launch";
    code = run_launch(*l);
  } else {
    shape = "service-remove";
    code = run_service_remove(std::get<ServiceRemove>(s));
  }
  std::fflush(stdout);
  log_run(shape, code);
  return code;
}
