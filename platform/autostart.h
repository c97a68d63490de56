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
#include <string>
#include <vector>

#include "platform/error.h"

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
                 std::vector<std::string> launchArgs, WriteGate gate = {});

  // The folders on this machine for the current user.
  static Result<Folders> defaultFolders();

  // Each error's text names the file or folder that failed.
  Error enable();
  Error disable();
  Result<bool> isEnabled() const;

  // The Exec value: the program path quoted, then the arguments, escaped by
  // the desktop-entry rules. Invalid for a path or argument that cannot be
  // written (control characters).
  static Result<std::string> execValue(const std::filesystem::path& program,
                                       const std::vector<std::string>& args);

  std::filesystem::path machineFile() const { return folders_.machine / fileName(); }
  std::filesystem::path userFile() const { return folders_.user / fileName(); }

 private:
  std::string fileName() const { return name_ + ".desktop"; }
  Error writeEntry(const std::filesystem::path& folder, const std::string& content) const;

  Folders folders_;
  std::string name_;
  std::filesystem::path program_;
  std::vector<std::string> args_;
  WriteGate gate_;
};

}  // namespace talvo::platform
