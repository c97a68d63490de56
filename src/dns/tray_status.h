#pragma once

// The tray's status texts: the tooltip of the icon `main` and the text and
// enabled state of the menu's status item follow the game tunnel and game
// DNS mode.

#include <nlohmann/json.hpp>
#include <string>

#include "src/framework/app.h"

namespace talvo::dns {

struct TrayTexts {
  std::string item;
  bool enabled = false;
  std::string tooltip;
  bool operator==(const TrayTexts&) const = default;
};

// Whether a published tunnel status is one of the active states: starting,
// stopping, waiting, connecting, connected.
bool tunnel_is_active(const nlohmann::json& status);

// The texts for the two states; the tunnel wins over DNS mode.
TrayTexts tray_texts(bool dns_active, const nlohmann::json& tunnel_status);

// Recomputes the texts from the cached states and applies them on the main
// thread. Callable from any thread; failures are ignored.
void refresh_tray(framework::App& app);

// The tray icon `main`, or none. Main thread.
std::shared_ptr<framework::TrayIcon> main_tray(framework::App& app);

}  // namespace talvo::dns
