#include "src/framework/autostart_xdg.h"

#include "platform/paths.h"

namespace talvo::framework {

Result<bool> XdgAutostart::is_enabled() {
  auto r = entry_.is_enabled();
  if (r.index() == 1) return fail(std::get<1>(r));
  return std::get<0>(r);
}

Status XdgAutostart::enable() {
  if (auto err = entry_.enable()) return fail(*err);
  return {};
}

Status XdgAutostart::disable() {
  if (auto err = entry_.disable()) return fail(*err);
  return {};
}

Result<std::shared_ptr<Autostart>> make_xdg_autostart(std::vector<std::string> launch_args,
                                                      std::string name) {
  auto folders = talvo::platform::AutostartEntry::default_folders();
  if (!folders) return fail("the user's configuration folder cannot be determined");
  auto exe = talvo::platform::executable_path();
  if (!exe.ok()) return fail(exe.error);
  return std::shared_ptr<Autostart>(std::make_shared<XdgAutostart>(talvo::platform::AutostartEntry(
      std::move(*folders), std::move(name), exe.path, std::move(launch_args))));
}

}  // namespace talvo::framework
