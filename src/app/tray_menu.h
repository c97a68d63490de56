#pragma once

// The notification-area icon `main` and its menu: open the window, the
// status item `stop` (turns off what is on; disabled while nothing is), the
// compact form, and quit. The menu model and its handlers are plain C++; the
// framework's backend only renders them and delivers the user's choices.

#include <string>

#include "src/framework/app.h"
#include "src/tunnel_control/tunnel_start.h"

namespace talvo::app {

inline constexpr const char* kTrayId = "main";
inline constexpr const char* kTrayTooltip = "talvo";

// The status item's text at start; the tray status texts replace it. The
// tray's construction hands the item itself to AppState
// (tray_status_item), where they find it.
inline constexpr const char* kStopIdleText = "چیزی روشن نیست";

// A choice from the tray menu, by item id: `open` shows the main window,
// `mini` switches to the compact form (never back; its error is ignored),
// `stop` and `quit` start the tray's turn-off and quit tasks with the
// tunnel settings given. Any other id: nothing.
void on_tray_menu_event(framework::App& app, const std::string& item_id,
                        const tunnel_control::TunnelSettings& tunnel);

// A click on the icon itself: only the left button's release shows the main
// window; a press, the other buttons, a double click and pointer movement
// do nothing.
void on_tray_icon_event(framework::App& app, const framework::TrayIconEvent& event);

}  // namespace talvo::app
