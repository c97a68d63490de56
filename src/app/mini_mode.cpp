/*
 * Switches the main window between its two forms by running a fixed list of window operations,
 * each tried only after the one before it succeeded. apply_mini_mode picks the list, then shows
 * the window and emits the event; the set_mini command is a thin wrapper over it. The position
 * arithmetic makes no window calls and depends on the monitor record alone.
 */
#include "src/app/mini_mode.h"

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "src/app/window_tray.h"

namespace talvo::app {

namespace {

using framework::LogicalSize;
using framework::Status;

constexpr double kCompactWidth = 380;
constexpr double kCompactHeight = 560;
constexpr double kCornerMargin = 20;
constexpr double kTaskbarRoom = 56;

std::int32_t saturate_i32(std::int64_t v) {
  constexpr std::int64_t lo = std::numeric_limits<std::int32_t>::min();
  constexpr std::int64_t hi = std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int32_t>(v < lo ? lo : v > hi ? hi : v);
}

// The compact form, in order. Learning the monitor may fail without failing
// the switch: the window then keeps its place.
Status apply_compact(framework::Window& w) {
  // The minimum is lowered first: the normal form's 980 x 640 minimum would otherwise still stand
  // above the 380 x 560 asked for next.
  if (auto s = w.set_min_size(LogicalSize{360, 520}); !s) return s;
  if (auto s = w.set_size(LogicalSize{kCompactWidth, kCompactHeight}); !s) return s;
  if (auto s = w.set_resizable(false); !s) return s;
  if (auto s = w.set_always_on_top(true); !s) return s;
  auto monitor = w.current_monitor();
  if (!monitor || !monitor.value()) return {};
  return w.set_position(compact_position(*monitor.value()));
}

Status apply_normal(framework::Window& w) {
  if (auto s = w.set_always_on_top(false); !s) return s;
  if (auto s = w.set_resizable(true); !s) return s;
  // Size before minimum, the reverse of apply_compact, so the window is already 1120 x 720 when
  // the 980 x 640 minimum comes back into force.
  if (auto s = w.set_size(LogicalSize{1120, 720}); !s) return s;
  if (auto s = w.set_min_size(LogicalSize{980, 640}); !s) return s;
  return w.center();
}

}  // namespace

std::int32_t trunc_i32(double v) {
  // NaN fails both range comparisons below and would reach the cast, so it is answered first.
  if (std::isnan(v)) return 0;
  // Compare before converting: converting an out-of-range double is
  // undefined behaviour.
  if (v >= 2147483647.0) return std::numeric_limits<std::int32_t>::max();
  if (v <= -2147483648.0) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(std::trunc(v));
}

framework::PhysicalPosition compact_position(const framework::Monitor& m) {
  const double s = m.scale;
  // Summed in 64 bits so that x plus width cannot wrap. On a 1920 wide monitor at x 0 with scale
  // 1.5: 1920 - 570 - 30 = 1320.
  std::int64_t x = std::int64_t{m.x} + std::int64_t{m.width} - trunc_i32(kCompactWidth * s) -
                   trunc_i32(kCornerMargin * s);
  // On a 1080 high monitor at y 0 with scale 1.5: 1080 - 840 - 30 - 84 = 126.
  std::int64_t y = std::int64_t{m.y} + std::int64_t{m.height} - trunc_i32(kCompactHeight * s) -
                   trunc_i32(kCornerMargin * s) - trunc_i32(kTaskbarRoom * s);
  return {saturate_i32(x), saturate_i32(y)};
}

Status apply_mini_mode(framework::App& app, bool mini) {
  framework::assert_main_thread(app, "apply_mini_mode");
  auto window = main_webview_window(app);
  if (!window) return {};
  // A failure part way leaves the operations already made in place; nothing is rolled back.
  if (auto s = mini ? apply_compact(*window) : apply_normal(*window); !s) return s;
  show_main_window(app);
  (void)emit_mini_event(app, mini);
  return {};
}

Status emit_mini_event(framework::App& app, bool mini) {
  return app.emit(kMiniEvent, nlohmann::json(mini));
}

std::vector<core::CommandSpec> mini_commands() {
  std::vector<core::CommandSpec> t;
  t.push_back({"set_mini",
               {{"mini", core::ArgType::Boolean}},
               [](framework::App& app, const core::Args& args) -> core::CommandResult {
                 return framework::status_answer(apply_mini_mode(app, args.boolean("mini")));
               },
               {}});
  return t;
}

}  // namespace talvo::app
