/*
 * Turns a program's start at login on and off through desktop entries in two autostart folders,
 * one for the machine and one for the user. Enabling builds the entry's text once and writes it to
 * the machine folder, or to the user's when the machine folder denies access. Nothing is
 * remembered between calls: isEnabled() reads both files afresh and combines them. Where a write
 * gate is set, it is asked before a folder is written to or an entry is removed, and its nonzero
 * errno stops that step.
 */
#include "platform/autostart.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "platform/atomic_file.h"
#include "platform/paths.h"
#include "platform/unique_fd.h"

namespace talvo::platform {

namespace {

// The errors that mean "not allowed here" rather than "broken". A read-only file system counts
// too, so enable() moves on to the user's folder in that case.
bool denied(int err) { return err == EACCES || err == EPERM || err == EROFS; }

Error errnoError(const std::filesystem::path& p, int err) {
  return Error::fromErrno(err, p.string());
}

// A line break in a value would end its line and start a new key in the entry. The bytes are
// compared as unsigned, so UTF-8 bytes from 0x80 up are not taken for control characters.
bool hasControl(std::string_view s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

// Quotes one Exec argument (inside double quotes, ", `, $ and \ take a
// backslash), then escapes the result as a desktop-entry string value
// (\ doubles) and doubles % so it is not a field code.
std::string execArg(std::string_view arg, bool forceQuote) {
  bool quote = forceQuote;
  for (char c : arg) {
    if (std::strchr(" \t\"'\\><~|&;$*?#()`=", c) != nullptr) quote = true;
  }
  std::string out;
  if (quote) out += '"';
  for (char c : arg) {
    if (quote && (c == '"' || c == '`' || c == '$' || c == '\\')) out += '\\';
    out += c;
  }
  if (quote) out += '"';
  // This pass runs over the finished quoted text, so the backslashes just added are doubled too.
  // The argument a$b% first becomes "a\$b%" and then "a\\$b%%"; a single backslash ends up as
  // four.
  std::string escaped;
  for (char c : out) {
    if (c == '\\') {
      escaped += "\\\\";
    } else if (c == '%') {
      escaped += "%%";
    } else {
      escaped += c;
    }
  }
  return escaped;
}

struct ParsedEntry {
  bool exists = false;
  // False for a file that exists but has no usable Exec line; such a file does not count as
  // registered.
  bool valid = false;     // a desktop entry with an Exec key
  bool disabled = false;  // marked not to start
};

// Reads one entry. Missing: not there. Any other read failure: error.
Result<ParsedEntry> readEntry(const std::filesystem::path& file) {
  // O_NONBLOCK keeps the open from waiting for a writer if a FIFO has the entry's name, and
  // O_NOCTTY keeps a terminal there from becoming the controlling one.
  UniqueFd fd(open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd) {
    if (errno == ENOENT || errno == ENOTDIR) return ParsedEntry{};
    return errnoError(file, errno);
  }
  struct stat st {};
  if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    int err = errno;
    // A folder can be opened for reading without an error, so EISDIR has to be supplied here. st
    // starts zeroed, so a failed fstat does not look like a folder.
    return S_ISDIR(st.st_mode) ? errnoError(file, EISDIR) : errnoError(file, err ? err : EINVAL);
  }
  std::string content;
  char buf[4096];
  for (;;) {
    ssize_t n = read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errnoError(file, errno);
    }
    if (n == 0) break;
    content.append(buf, static_cast<std::size_t>(n));
    // Stops reading once past 1 MiB; whatever was read so far is still parsed.
    if (content.size() > (1 << 20)) break;
  }
  fd.reset();

  ParsedEntry entry{.exists = true};
  std::istringstream in(content);
  std::string line;
  bool inMainGroup = false;
  bool hasExec = false;
  bool seenGroup = false;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    if (line[0] == '[') {
      // Other groups may have an Exec key of their own, so keys count only while the last header
      // seen was exactly this one.
      inMainGroup = line == "[Desktop Entry]";
      seenGroup = true;
      continue;
    }
    if (!inMainGroup) continue;
    auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string key = line.substr(0, eq);
    std::string value = line.substr(eq + 1);
    while (!key.empty() && key.back() == ' ') key.pop_back();
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    if (key == "Exec" && !value.empty()) hasExec = true;
    // The two markers are only ever set, so a later line with the opposite value does not undo an
    // earlier one.
    if (key == "X-GNOME-Autostart-enabled" && value == "false") entry.disabled = true;
    if (key == "Hidden" && value == "true") entry.disabled = true;
  }
  entry.valid = seenGroup && hasExec;
  return entry;
}

// Removes one entry: 0 when gone or never there, else errno.
int removeEntry(const std::filesystem::path& folder, const std::filesystem::path& file,
                const AutostartEntry::WriteGate& gate) {
  if (gate) {
    if (int err = gate(folder)) return err;
  }
  // A file, or a folder on the way to it, that is not there counts as removed.
  if (unlink(file.c_str()) == 0 || errno == ENOENT || errno == ENOTDIR) return 0;
  return errno;
}

}  // namespace

AutostartEntry::AutostartEntry(Folders folders, std::string name, std::filesystem::path program,
                               std::vector<std::string> launchArgs, WriteGate gate)
    : folders_(std::move(folders)),
      name_(std::move(name)),
      program_(std::move(program)),
      args_(std::move(launchArgs)),
      gate_(std::move(gate)) {}

// Fails as a whole when the user's configuration folder cannot be found, although the machine
// folder is fixed.
Result<AutostartEntry::Folders> AutostartEntry::defaultFolders() {
  auto config = userConfigDir();
  if (!config.ok()) return config.error();
  return Folders{"/etc/xdg/autostart", *config / "autostart"};
}

// Builds the Exec line's value. The program's path is always quoted, arguments only when they hold
// a reserved character: /opt/my app with --quiet gives "/opt/my app" --quiet. Control characters
// are refused here because execArg has no way to write them.
Result<std::string> AutostartEntry::execValue(const std::filesystem::path& program,
                                              const std::vector<std::string>& args) {
  if (hasControl(program.string())) {
    return Error::make(Errc::Invalid,
                       "the program's path cannot be written into an autostart entry");
  }
  std::string value = execArg(program.string(), true);
  for (const auto& a : args) {
    if (hasControl(a)) {
      return Error::make(Errc::Invalid,
                         "a launch argument cannot be written into an autostart entry");
    }
    value += " " + execArg(a, false);
  }
  return value;
}

Error AutostartEntry::writeEntry(const std::filesystem::path& folder,
                                 const std::string& content) const {
  if (gate_) {
    if (int err = gate_(folder)) return errnoError(folder, err);
  }
  std::error_code ec;
  // The atomic write puts its temporary file beside the target and does not create folders, so the
  // folder must exist first. The gate comes before this, so a refusal leaves no new folder behind.
  std::filesystem::create_directories(folder, ec);
  if (ec) return errnoError(folder, ec.value());
  return writeFileAtomically(folder / fileName(), content, 0644);
}

Error AutostartEntry::enable() {
  // Built before anything is written, so an argument that cannot be expressed leaves both folders
  // as they were.
  auto exec = execValue(program_, args_);
  if (!exec) return exec.error();
  std::string content =
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Name=" +
      name_ +
      "\n"
      "Exec=" +
      *exec +
      "\n"
      "Terminal=false\n"
      "X-GNOME-Autostart-enabled=true\n";
  Error err = writeEntry(folders_.machine, content);
  // Only a denial leads to the user's folder. Another failure, such as a full disk, is returned as
  // it is.
  if (!err || !denied(err.sys)) return err;
  return writeEntry(folders_.user, content);
}

Error AutostartEntry::disable() {
  int err = removeEntry(folders_.machine, machineFile(), gate_);
  if (err != 0 && !denied(err)) return errnoError(machineFile(), err);
  err = removeEntry(folders_.user, userFile(), gate_);
  if (err != 0) return errnoError(userFile(), err);
  return {};
}

// A file that is there but cannot be read gives an error, not "off"; a missing one simply counts
// for nothing.
Result<bool> AutostartEntry::isEnabled() const {
  auto machine = readEntry(machineFile());
  if (!machine) return machine.error();
  auto user = readEntry(userFile());
  if (!user) return user.error();
  const auto& m = *machine;
  const auto& u = *user;
  bool registered = m.valid || u.valid;
  // A marker in either file wins over a valid entry in the other. With a good machine entry and
  // Hidden=true in the user's file, registered and disabled are both true, and the result is
  // false.
  bool disabled = (m.exists && m.disabled) || (u.exists && u.disabled);
  return registered && !disabled;
}

}  // namespace talvo::platform
