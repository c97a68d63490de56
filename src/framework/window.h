#pragma once

// A window of the application, found by its label (App::window). Every
// operation must be called on the main thread (App::run_on_main marshals from
// elsewhere; debug builds assert it) and answers success or an Error whose
// display text a command may pass to the page.

#include <cstdint>
#include <optional>
#include <string>

#include "src/framework/result.h"

namespace talvo::framework {

// Logical pixels: physical pixels divided by the monitor's scale factor.
struct LogicalSize {
  double width = 0;
  double height = 0;
};

// Physical pixels, on the virtual screen.
struct PhysicalPosition {
  std::int32_t x = 0;
  std::int32_t y = 0;
};

// A monitor's full rectangle (not its work area) in physical pixels, and its
// scale factor.
struct Monitor {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  double scale = 1.0;
};

class Window {
 public:
  virtual ~Window() = default;

  virtual const std::string& label() const = 0;

  virtual Status show() = 0;
  virtual Status hide() = 0;
  virtual Status minimize() = 0;
  virtual Status unminimize() = 0;
  // Gives the window the keyboard focus (raising it).
  virtual Status focus() = 0;
  virtual Status set_size(LogicalSize size) = 0;
  virtual Status set_min_size(LogicalSize size) = 0;
  // Not resizable keeps the window at the size last set.
  virtual Status set_resizable(bool resizable) = 0;
  virtual Status set_always_on_top(bool on_top) = 0;
  // The monitor the window is on; none when that cannot be told.
  virtual Result<std::optional<Monitor>> current_monitor() = 0;
  virtual Status set_position(PhysicalPosition position) = 0;
  // Centres the window on its current monitor.
  virtual Status center() = 0;
  // Starts moving the window with the pointer (the page's drag region).
  virtual Status start_dragging() = 0;

  virtual bool is_visible() const = 0;
};

// Events of a window, handed to the application's window-event hook.
class WindowEvent {
 public:
  enum class Kind { CloseRequested, Focused, Unfocused, Resized, Moved };

  explicit WindowEvent(Kind kind) : kind_(kind) {}
  Kind kind() const { return kind_; }
  // For CloseRequested: keep the window; nothing else happens unless the hook
  // does it (hides the window, for instance).
  void prevent_close() { close_prevented_ = true; }
  bool close_prevented() const { return close_prevented_; }

 private:
  Kind kind_;
  bool close_prevented_ = false;
};

}  // namespace talvo::framework
