#pragma once

// The notification-area icon and its native menu. Build order is up to the
// caller: items first (App::menu_item), then the menu (App::menu), then the
// icon (App::tray_icon). Every call must run on the main thread.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "src/framework/result.h"

namespace talvo::framework {

class App;

// An RGBA image (8 bits per channel, rows top to bottom, no padding).
struct Icon {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;
};

struct MenuItemSpec {
  std::string id;
  std::string text;
  bool enabled = true;
  std::optional<std::string> accelerator;
};

// A menu item; a shared handle, so that whoever built it can hand it on to
// be retitled, enabled or disabled later (on the main thread).
class MenuItem {
 public:
  virtual ~MenuItem() = default;
  virtual const std::string& id() const = 0;
  virtual std::string text() const = 0;
  virtual bool enabled() const = 0;
  virtual Status set_text(const std::string& text) = 0;
  virtual Status set_enabled(bool enabled) = 0;
};

struct MenuSeparator {};
using MenuEntry = std::variant<std::shared_ptr<MenuItem>, MenuSeparator>;

class Menu {
 public:
  virtual ~Menu() = default;
  virtual const std::vector<MenuEntry>& entries() const = 0;
};

enum class MouseButton { Left, Right, Middle };
enum class ButtonState { Up, Down };

struct TrayIconEvent {
  enum class Kind { Click, DoubleClick, Enter, Move, Leave };
  Kind kind = Kind::Click;
  MouseButton button = MouseButton::Left;
  ButtonState state = ButtonState::Up;
};

using TrayMenuHandler = std::function<void(App&, const std::string& item_id)>;
using TrayIconHandler = std::function<void(App&, const TrayIconEvent&)>;

struct TrayIconSpec {
  std::string id;
  std::optional<std::string> tooltip;
  std::optional<Icon> icon;
  std::shared_ptr<Menu> menu;
  // Whether a left click opens the menu (else only the platform's right click).
  bool menu_on_left_click = true;
  TrayMenuHandler on_menu;
  TrayIconHandler on_icon;
  // Where the platform reports no clicks of the icon itself (a
  // StatusNotifierItem opens the menu on a click), the id of the menu item
  // that its secondary activation (a middle click on most hosts) chooses.
  std::optional<std::string> secondary_activate_item;
};

class TrayIcon {
 public:
  virtual ~TrayIcon() = default;
  virtual const std::string& id() const = 0;
  virtual Status set_tooltip(std::optional<std::string> tooltip) = 0;
  virtual std::optional<std::string> tooltip() const = 0;
  virtual Status set_icon(std::optional<Icon> icon) = 0;
};

}  // namespace talvo::framework
