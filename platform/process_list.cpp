#include "platform/process_list.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string_view>

#include "platform/unique_fd.h"
#include "platform/wine_prefix.h"

namespace talvo::platform {

namespace {

// A /proc file is small; more than this is not read.
constexpr size_t kMaxProcFile = 64 * 1024;

bool readSmallFile(const std::string& path, std::string& out) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return false;
  out.clear();
  char buf[4096];
  while (out.size() < kMaxProcFile) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return true;
}

bool readLink(const std::string& path, std::string& out) {
  std::string buf(4096, '\0');
  for (;;) {
    ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
    if (n < 0) return false;
    if (static_cast<size_t>(n) < buf.size()) {
      buf.resize(static_cast<size_t>(n));
      break;
    }
    if (buf.size() >= 65536) return false;
    buf.resize(buf.size() * 2);
  }
  // An executable replaced or removed since it started still names its old
  // path, with this mark after it.
  constexpr std::string_view kDeleted = " (deleted)";
  if (buf.size() > kDeleted.size() && buf.ends_with(kDeleted))
    buf.resize(buf.size() - kDeleted.size());
  out = std::move(buf);
  return true;
}

// The file name at the end of a path written with slashes or backslashes.
std::string baseName(std::string_view path) {
  size_t cut = path.find_last_of("/\\");
  return std::string(cut == std::string_view::npos ? path : path.substr(cut + 1));
}

bool endsWithExe(std::string_view s) {
  if (s.size() < 4) return false;
  std::string_view tail = s.substr(s.size() - 4);
  return tail[0] == '.' && (tail[1] | 0x20) == 'e' && (tail[2] | 0x20) == 'x' &&
         (tail[3] | 0x20) == 'e';
}

// A program loader of the Windows compatibility layer: the process's own
// image is the loader, and the Windows program is named in its arguments.
bool isCompatLoader(const std::string& name) {
  return name == "wine" || name == "wine64" || name == "wine-preloader" ||
         name == "wine64-preloader" || name == "wineloader";
}

std::vector<std::string> splitCmdline(const std::string& raw) {
  std::vector<std::string> args;
  size_t start = 0;
  while (start < raw.size()) {
    size_t end = raw.find('\0', start);
    if (end == std::string::npos) end = raw.size();
    args.push_back(raw.substr(start, end - start));
    start = end + 1;
  }
  return args;
}

// One variable of a process's environment (NUL-separated NAME=value).
std::string environmentValue(const std::string& raw, std::string_view name) {
  for (const auto& entry : splitCmdline(raw)) {
    if (entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=')
      return entry.substr(name.size() + 1);
  }
  return "";
}

bool isRegularFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The Windows program that a compatibility layer's process runs, as a path
// here: the first ".exe" argument, a host path as it stands, a drive path
// ("Z:\home\u\game.exe", "C:\Games\game.exe") through the drives of the
// process's prefix (its WINEPREFIX, else ~/.wine of its HOME).
std::optional<std::string> windowsImage(const std::string& base) {
  std::string raw;
  if (!readSmallFile(base + "/cmdline", raw)) return std::nullopt;
  std::string program;
  for (const auto& arg : splitCmdline(raw)) {
    if (endsWithExe(arg)) {
      program = arg;
      break;
    }
  }
  if (program.empty()) return std::nullopt;
  if (program[0] == '/') {
    if (isRegularFile(program)) return program;
    return std::nullopt;
  }
  std::string env;
  readSmallFile(base + "/environ", env);
  std::string prefix = environmentValue(env, "WINEPREFIX");
  if (prefix.empty()) {
    std::string home = environmentValue(env, "HOME");
    if (home.empty()) return std::nullopt;
    prefix = home + "/.wine";
  }
  // A relative one names a folder from the process's working folder, not
  // from ours.
  if (prefix[0] != '/') return std::nullopt;
  auto path = winePathOnHost(prefix, program);
  if (path && isRegularFile(*path)) return path;
  return std::nullopt;
}

class ProcfsProcessList : public ProcessList {
 public:
  explicit ProcfsProcessList(std::string root) : root_(std::move(root)) {}

  Result<std::vector<ProcessEntry>> snapshot() override {
    DIR* dir = ::opendir(root_.c_str());
    if (!dir) return Error::fromErrno(errno, "open " + root_);
    std::vector<ProcessEntry> entries;
    errno = 0;
    while (dirent* d = ::readdir(dir)) {
      std::string_view n = d->d_name;
      if (n.empty() || n.find_first_not_of("0123456789") != std::string_view::npos) continue;
      if (n.size() > 9) continue;
      ProcessEntry e;
      e.pid = static_cast<pid_t>(std::strtol(d->d_name, nullptr, 10));
      if (readEntry(e)) entries.push_back(std::move(e));
    }
    ::closedir(dir);
    return entries;
  }

  Result<std::string> executablePath(pid_t pid) override {
    std::string base = root_ + "/" + std::to_string(pid);
    std::string path;
    if (readLink(base + "/exe", path)) {
      if (!isCompatLoader(baseName(path))) return path;
      // The loader itself, started bare, would run no game: the image is
      // the Windows program it runs, where that lies on this machine.
      if (auto image = windowsImage(base)) return *image;
      return Error::make(Errc::NotFound, "no Windows image of process " + std::to_string(pid));
    }
    int e = errno;
    if (::access(base.c_str(), F_OK) != 0)
      return Error::make(Errc::NotFound, "no process " + std::to_string(pid));
    return Error::fromErrno(e, "read " + base + "/exe");
  }

 private:
  // Fills one entry; false when the process ended while it was read.
  bool readEntry(ProcessEntry& e) {
    std::string base = root_ + "/" + std::to_string(e.pid);
    std::string stat;
    if (!readSmallFile(base + "/stat", stat)) return false;
    // "pid (comm) state ppid ...": the command name may hold blanks and
    // parentheses, so the fields after it start after the last ')'.
    size_t open = stat.find('(');
    size_t close = stat.rfind(')');
    std::string comm;
    if (open != std::string::npos && close != std::string::npos && close > open) {
      comm = stat.substr(open + 1, close - open - 1);
      // A process that has exited but not yet been reaped by its parent
      // (a zombie, or one being taken away) no longer runs.
      if (close + 2 < stat.size() && (stat[close + 2] == 'Z' || stat[close + 2] == 'X'))
        return false;
      // " S 123 ..."
      size_t p = stat.find(' ', close + 2);
      if (p != std::string::npos)
        e.ppid = static_cast<pid_t>(std::strtol(stat.c_str() + p + 1, nullptr, 10));
    }
    std::string exe;
    if (readLink(base + "/exe", exe) && !exe.empty()) {
      e.name = baseName(exe);
    } else {
      e.name = comm;
    }
    std::string raw;
    if (readSmallFile(base + "/cmdline", raw)) {
      std::vector<std::string> args = splitCmdline(raw);
      auto addAlias = [&](std::string alias) {
        if (alias.empty() || alias == e.name) return;
        for (const auto& a : e.aliases) {
          if (a == alias) return;
        }
        e.aliases.push_back(std::move(alias));
      };
      if (!args.empty()) {
        addAlias(baseName(args[0]));
        // A loader names the Windows program in a later argument.
        if (isCompatLoader(baseName(args[0])) || isCompatLoader(e.name)) {
          for (size_t i = 1; i < args.size(); ++i) {
            if (endsWithExe(args[i])) {
              addAlias(baseName(args[i]));
              break;
            }
          }
        }
      }
    }
    return true;
  }

  std::string root_;
};

}  // namespace

ProcessList& systemProcessList() {
  static ProcfsProcessList list("/proc");
  return list;
}

std::unique_ptr<ProcessList> procfsProcessList(std::string root) {
  return std::make_unique<ProcfsProcessList>(std::move(root));
}

}  // namespace talvo::platform
