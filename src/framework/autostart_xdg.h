#pragma once

#include <memory>

#include "platform/autostart.h"
#include "src/framework/services.h"

namespace talvo::framework {

// The start-at-log-on manager over the XDG autostart entry.
class XdgAutostart final : public Autostart {
 public:
  explicit XdgAutostart(talvo::platform::AutostartEntry entry) : entry_(std::move(entry)) {}
  Result<bool> is_enabled() override;
  Status enable() override;
  Status disable() override;

 private:
  talvo::platform::AutostartEntry entry_;
};

// The manager for this machine and user, for the running program; an error
// when the user's folders cannot be determined.
Result<std::shared_ptr<Autostart>> make_xdg_autostart(std::vector<std::string> launch_args,
                                                      std::string name);

}  // namespace talvo::framework
