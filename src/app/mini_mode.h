#pragma once

// The main window's two forms: normal (1120 x 720, resizable, centred) and
// compact (380 x 560, fixed, kept above the others, in the bottom-right
// corner of its monitor), and the event `talvo://mini` that tells the page
// which form is active. The program does not remember the form; the page
// keeps its own flag and follows the event.

#include <cstdint>
#include <vector>

#include "src/core/command.h"
#include "src/framework/app.h"

namespace talvo::app {

inline constexpr const char* kMiniEvent = "talvo://mini";

// Truncates toward zero to a signed 32-bit integer: values beyond the range
// are clamped to its limits and a value that is not a number gives 0.
std::int32_t trunc_i32(double v);

// Where the compact window goes on `monitor` (its full rectangle, physical
// pixels): 20 logical pixels from the right edge, and 20 plus 56 (room for a
// taskbar) from the bottom. Each scaled length is truncated on its own; the
// sums saturate at the 32-bit limits instead of wrapping.
framework::PhysicalPosition compact_position(const framework::Monitor& monitor);

// Switches the main window to the compact form (true) or back to the normal
// one (false), shows it and sends `talvo://mini`. The first window operation
// that fails ends it with that error: later operations are not made, the
// window is not shown and nothing is sent. No main window: success, nothing
// happens. Main thread only.
framework::Status apply_mini_mode(framework::App& app, bool mini);

// Sends `talvo://mini` with the bare JSON boolean to every web view.
framework::Status emit_mini_event(framework::App& app, bool mini);

// The command set_mini (argument `mini`, boolean): apply_mini_mode; null, or
// the failing operation's display text.
std::vector<core::CommandSpec> mini_commands();

}  // namespace talvo::app
