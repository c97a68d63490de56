#pragma once

// Start at log-on through an XDG autostart entry. The registration is the
// desktop entry `<name>.desktop` in an autostart folder: the machine-wide
// folder (/etc/xdg/autostart) when it may be written, else the user's
// ($XDG_CONFIG_HOME/autostart). The entry's enabled key
// (X-GNOME-Autostart-enabled, and the standard Hidden key) plays the part of
// the start-up approval: an entry marked disabled in either folder keeps the
// program from starting. See docs/autostart.md.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace talvo::platform {

class AutostartEntry {
 public:
  struct Folders {
    std::filesystem::path machine;  // /etc/xdg/autostart
    std::filesystem::path user;     // $XDG_CONFIG_HOME/autostart
  };
  // For tests: simulates the operating system refusing a write (returns an
  // errno value such as EACCES for a folder, 0 to let it through). Running as
  // root, tests cannot get a real refusal from file modes.
  using WriteGate = std::function<int(const std::filesystem::path& folder)>;

  AutostartEntry(Folders folders, std::string name, std::filesystem::path program,
                 std::vector<std::string> launch_args, WriteGate gate = {});

  // The folders on this machine for the current user.
  static std::optional<Folders> default_folders();

  // Each returns an error text, or nothing on success.
  std::optional<std::string> enable();
  std::optional<std::string> disable();
  // true/false, or an error text.
  std::variant<bool, std::string> is_enabled() const;

  // The Exec value: the program path quoted, then the arguments, escaped by
  // the desktop-entry rules. An error text for a path that cannot be written
  // (control characters).
  static std::variant<std::string, std::string> exec_value(const std::filesystem::path& program,
                                                           const std::vector<std::string>& args);

  std::filesystem::path machine_file() const { return folders_.machine / file_name(); }
  std::filesystem::path user_file() const { return folders_.user / file_name(); }

 private:
  std::string file_name() const { return name_ + ".desktop"; }
  // errno-style outcome of writing the entry into `folder`.
  int write_entry(const std::filesystem::path& folder, const std::string& content,
                  std::string& error) const;

  Folders folders_;
  std::string name_;
  std::filesystem::path program_;
  std::vector<std::string> args_;
  WriteGate gate_;
};

}  // namespace talvo::platform
