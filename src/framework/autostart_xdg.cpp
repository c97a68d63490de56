/*
 * Puts the start-at-log-on switch on top of one platform entry and passes its errors on as the
 * framework's own, keeping only their text. The factory looks up the folders and the program's
 * path first, so a manager is built only when both are known.
 */
#include "src/framework/autostart_xdg.h"

#include "platform/paths.h"

namespace talvo::framework {

Result<bool> XdgAutostart::is_enabled() {
  auto r = entry_.isEnabled();
  if (!r) return fail(r.error().text);
  return *r;
}

Status XdgAutostart::enable() {
  // The entry returns something that tests true on failure, so success falls through.
  if (auto err = entry_.enable()) return fail(err.text);
  return {};
}

Status XdgAutostart::disable() {
  if (auto err = entry_.disable()) return fail(err.text);
  return {};
}

Result<std::shared_ptr<Autostart>> make_xdg_autostart(std::vector<std::string> launch_args,
                                                      std::string name) {
  auto folders = talvo::platform::AutostartEntry::defaultFolders();
  if (!folders) return fail("the user's configuration folder cannot be determined");
  auto exe = talvo::platform::executablePath();
  if (!exe.ok()) return fail(exe.error().text);
  return std::shared_ptr<Autostart>(std::make_shared<XdgAutostart>(talvo::platform::AutostartEntry(
      std::move(*folders), std::move(name), *exe, std::move(launch_args))));
}

}  // namespace talvo::framework
