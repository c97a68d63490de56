#include "platform/autostart.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "platform/atomic_file.h"
#include "platform/file_system.h"
#include "platform/paths.h"

namespace talvo::platform {

namespace {

bool denied(int err) { return err == EACCES || err == EPERM || err == EROFS; }

std::string errno_text(const std::filesystem::path& p, int err) {
  return p.string() + ": " + std::strerror(err);
}

bool has_control(std::string_view s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

// Quotes one Exec argument (inside double quotes, ", `, $ and \ take a
// backslash), then escapes the result as a desktop-entry string value
// (\ doubles) and doubles % so it is not a field code.
std::string exec_arg(std::string_view arg, bool force_quote) {
  bool quote = force_quote;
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
  bool valid = false;     // a desktop entry with an Exec key
  bool disabled = false;  // marked not to start
};

// Reads one entry. Missing: not there. Any other read failure: error.
std::variant<ParsedEntry, std::string> read_entry(const std::filesystem::path& file) {
  auto read = readFile(file);
  if (!read) {
    if (read.error().sys == ENOENT || read.error().sys == ENOTDIR) return ParsedEntry{};
    return read.error().text;
  }
  const std::string& content = read.value();

  ParsedEntry entry{.exists = true};
  std::istringstream in(content);
  std::string line;
  bool in_main_group = false;
  bool has_exec = false;
  bool seen_group = false;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    if (line[0] == '[') {
      in_main_group = line == "[Desktop Entry]";
      seen_group = true;
      continue;
    }
    if (!in_main_group) continue;
    auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string key = line.substr(0, eq);
    std::string value = line.substr(eq + 1);
    while (!key.empty() && key.back() == ' ') key.pop_back();
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    if (key == "Exec" && !value.empty()) has_exec = true;
    if (key == "X-GNOME-Autostart-enabled" && value == "false") entry.disabled = true;
    if (key == "Hidden" && value == "true") entry.disabled = true;
  }
  entry.valid = seen_group && has_exec;
  return entry;
}

// Removes one entry: 0 when gone or never there, else errno.
int remove_entry(const std::filesystem::path& folder, const std::filesystem::path& file,
                 const AutostartEntry::WriteGate& gate) {
  if (gate) {
    if (int err = gate(folder)) return err;
  }
  if (unlink(file.c_str()) == 0 || errno == ENOENT || errno == ENOTDIR) return 0;
  return errno;
}

}  // namespace

AutostartEntry::AutostartEntry(Folders folders, std::string name, std::filesystem::path program,
                               std::vector<std::string> launch_args, WriteGate gate)
    : folders_(std::move(folders)),
      name_(std::move(name)),
      program_(std::move(program)),
      args_(std::move(launch_args)),
      gate_(std::move(gate)) {}

std::optional<AutostartEntry::Folders> AutostartEntry::default_folders() {
  auto config = user_config_dir();
  if (!config.ok()) return std::nullopt;
  return Folders{"/etc/xdg/autostart", config.path / "autostart"};
}

std::variant<std::string, std::string> AutostartEntry::exec_value(
    const std::filesystem::path& program, const std::vector<std::string>& args) {
  if (has_control(program.string())) {
    return std::variant<std::string, std::string>(
        std::in_place_index<1>, "the program's path cannot be written into an autostart entry");
  }
  std::string value = exec_arg(program.string(), true);
  for (const auto& a : args) {
    if (has_control(a)) {
      return std::variant<std::string, std::string>(
          std::in_place_index<1>, "a launch argument cannot be written into an autostart entry");
    }
    value += " " + exec_arg(a, false);
  }
  return std::variant<std::string, std::string>(std::in_place_index<0>, value);
}

int AutostartEntry::write_entry(const std::filesystem::path& folder, const std::string& content,
                                std::string& error) const {
  if (gate_) {
    if (int err = gate_(folder)) {
      error = errno_text(folder, err);
      return err;
    }
  }
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) {
    error = folder.string() + ": " + ec.message();
    return ec.value();
  }
  if (Error e = writeFileAtomically(folder / file_name(), content, 0644)) {
    error = e.text;
    return e.sys != 0 ? e.sys : EINVAL;
  }
  return 0;
}

std::optional<std::string> AutostartEntry::enable() {
  auto exec = exec_value(program_, args_);
  if (exec.index() == 1) return std::get<1>(exec);
  std::string content =
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Name=" +
      name_ +
      "\n"
      "Exec=" +
      std::get<0>(exec) +
      "\n"
      "Terminal=false\n"
      "X-GNOME-Autostart-enabled=true\n";
  std::string error;
  int err = write_entry(folders_.machine, content, error);
  if (err == 0) return std::nullopt;
  if (!denied(err)) return error;
  error.clear();
  err = write_entry(folders_.user, content, error);
  if (err == 0) return std::nullopt;
  return error;
}

std::optional<std::string> AutostartEntry::disable() {
  int err = remove_entry(folders_.machine, machine_file(), gate_);
  if (err != 0 && !denied(err)) return errno_text(machine_file(), err);
  err = remove_entry(folders_.user, user_file(), gate_);
  if (err != 0) return errno_text(user_file(), err);
  return std::nullopt;
}

std::variant<bool, std::string> AutostartEntry::is_enabled() const {
  auto machine = read_entry(machine_file());
  if (machine.index() == 1) return std::get<1>(machine);
  auto user = read_entry(user_file());
  if (user.index() == 1) return std::get<1>(user);
  const auto& m = std::get<0>(machine);
  const auto& u = std::get<0>(user);
  bool registered = m.valid || u.valid;
  bool disabled = (m.exists && m.disabled) || (u.exists && u.disabled);
  return registered && !disabled;
}

}  // namespace talvo::platform
