/*
 * Covers the arithmetic that places the compact window and the sequence of window calls that
 * switches between compact and normal form. trunc_i32 and compact_position are tested as plain
 * functions with tables of numbers. The MiniMode tests run apply_mini_mode on a headless app whose
 * log records window calls and can make a chosen one fail, then compare the log, the window's
 * state and the emitted events. The later tests reach the same code through the set_mini command,
 * adding its answer and argument checks.
 */
#include "src/app/mini_mode.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "src/app/tests/window_fixture.h"

namespace talvo::app {
namespace {

using framework::Monitor;
using framework::PhysicalPosition;
using nlohmann::json;
using Calls = std::vector<std::string>;

constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();
constexpr std::int32_t kMin = std::numeric_limits<std::int32_t>::min();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Converting a double outside the target's range to an integer is undefined in C++, so limits and
// NaN have to be dealt with before the cast. NaN compares false with both limits, which is why it
// needs a rule of its own.
TEST(Truncation, TowardZeroClampedAndNaNIsZero) {
  struct Case {
    double in;
    std::int32_t out;
  };
  // The values around the limits show where clamping begins: 2147483646.9 still truncates to
  // 2147483646, while 2147483648.0 no longer fits and becomes kMax.
  const Case cases[] = {
      {61.6, 61},
      {-61.6, -61},
      {0.99, 0},
      {-0.5, 0},
      {475.0, 475},
      {2147483646.9, 2147483646},
      {2147483647.0, kMax},
      {2147483647.9, kMax},
      {2147483648.0, kMax},
      {1e12, kMax},
      {1e300, kMax},
      {kInf, kMax},
      {-2147483648.0, kMin},
      {-2147483648.9, kMin},
      {-1e12, kMin},
      {-kInf, kMin},
      {kNaN, 0},
      {-kNaN, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(trunc_i32(c.in), c.out) << c.in;
}

// The origin is added to the monitor's size and the scaled window size and margins are subtracted,
// so monitors with negative origins need no special case.
TEST(CompactPosition, BottomRightCornerOfTheFullMonitorRectangle) {
  struct Case {
    Monitor monitor;
    PhysicalPosition want;
  };
  // At scale 1.0, x is 1920 - 380 - 20 = 1520 and y is 1080 - 560 - 20 - 56 = 444. At 1.5 the
  // amounts become 570 and 30, then 840, 30 and 84, which gives 1320 and 126. For the monitor at
  // -1920 the right edge is 0, so x is -400.
  const Case cases[] = {
      {{0, 0, 1920, 1080, 1.0}, {1520, 444}},
      {{0, 0, 1920, 1080, 1.25}, {1920 - 475 - 25, 1080 - 700 - 25 - 70}},
      {{0, 0, 1920, 1080, 1.5}, {1320, 126}},
      {{0, 0, 1920, 1080, 2.0}, {1920 - 760 - 40, 1080 - 1120 - 40 - 112}},
      {{0, 0, 2560, 1440, 1.25}, {2060, 645}},
      {{0, 0, 3840, 2160, 2.0}, {3040, 888}},
      // 418, 22, 616, 22 and 61 (from 61.6), each truncated on its own
      {{0, 0, 1920, 1080, 1.1}, {1480, 381}},
      // 665, 35, 980, 35, 98
      {{0, 0, 1920, 1080, 1.75}, {1920 - 665 - 35, 1080 - 980 - 35 - 98}},
      // monitors left of and above the primary one
      {{-1920, 0, 1920, 1080, 1.0}, {-400, 444}},
      {{-2560, -1440, 2560, 1440, 1.25}, {-500, -795}},
      {{1920, -1080, 1920, 1080, 1.5}, {3240, -954}},
  };
  for (const auto& c : cases) {
    auto got = compact_position(c.monitor);
    EXPECT_EQ(got.x, c.want.x) << c.monitor.x << "," << c.monitor.y << " " << c.monitor.width << "x"
                               << c.monitor.height << " @" << c.monitor.scale;
    EXPECT_EQ(got.y, c.want.y) << c.monitor.x << "," << c.monitor.y << " " << c.monitor.width << "x"
                               << c.monitor.height << " @" << c.monitor.scale;
  }
}

// Whatever scale or size a monitor reports, the result must be a defined 32-bit position and not
// an overflow.
TEST(CompactPosition, BrokenScalesAndHugeMonitorsStayWithinRange) {
  struct Case {
    Monitor monitor;
    PhysicalPosition want;
  };
  // At scale 1e12 both horizontal products clamp to 2147483647, and 1920 minus twice that lies
  // below kMin. In the row with origin kMax, 2147483647 + 4294967295 - 400 is still above the
  // limit, so kMax is expected; clamping straight after the addition would give kMax - 400. The
  // sum therefore has to be formed in a wider type and clamped at the end.
  const Case cases[] = {
      // not a number: every product is 0, the corner itself
      {{0, 0, 1920, 1080, kNaN}, {1920, 1080}},
      {{-1920, 0, 1920, 1080, kNaN}, {0, 1080}},
      // products clamp at the 32-bit limits; the sums saturate
      {{0, 0, 1920, 1080, 1e12}, {kMin, kMin}},
      {{0, 0, 1920, 1080, kInf}, {kMin, kMin}},
      {{0, 0, 1920, 1080, -kInf}, {kMax, kMax}},
      {{0, 0, 1920, 1080, -1.0}, {1920 + 400, 1080 + 636}},
      {{0, 0, 1920, 1080, 0.0}, {1920, 1080}},
      {{kMax, kMax, 0xFFFFFFFFu, 0xFFFFFFFFu, 1.0}, {kMax, kMax}},
      {{kMin, kMin, 0, 0, 1.0}, {kMin, kMin}},
  };
  for (const auto& c : cases) {
    auto got = compact_position(c.monitor);
    EXPECT_EQ(got.x, c.want.x) << "scale " << c.monitor.scale;
    EXPECT_EQ(got.y, c.want.y) << "scale " << c.monitor.scale;
  }
}

// Adds nothing but a suite name; app_, window_, calls() and mini_events() come from WindowTest.
class MiniMode : public testing::WindowTest {};

// The smaller minimum is set before the size, because the normal form's minimum of 980x640 is
// larger than 380x560. Showing comes last, so the window appears in its final size and place. The
// failure tests below address these entries by index, so a change in order affects them too.
const Calls kCompactCalls = {
    "main.set_min_size 360x520",
    "main.set_size 380x560",
    "main.set_resizable false",
    "main.set_always_on_top true",
    "main.current_monitor",
    "main.set_position 1520,444",
    "main.show",
    "main.unminimize",
    "main.focus",
};

// The mirror image: the window becomes resizable before it grows, and the larger minimum follows
// the larger size.
const Calls kNormalCalls = {
    "main.set_always_on_top false",
    "main.set_resizable true",
    "main.set_size 1120x720",
    "main.set_min_size 980x640",
    "main.center",
    "main.show",
    "main.unminimize",
    "main.focus",
};

TEST_F(MiniMode, CompactFormInOrderThenShownAndAnnounced) {
  ASSERT_TRUE(apply_mini_mode(*app_, true).ok());
  EXPECT_EQ(calls(), kCompactCalls);
  EXPECT_EQ(mini_events(), std::vector<json>{json(true)});
  // The payload is the boolean itself, not an object around it.
  EXPECT_TRUE(app_->events().back().second.is_boolean());
  EXPECT_TRUE(window_->is_visible());
  EXPECT_FALSE(window_->resizable());
  EXPECT_TRUE(window_->always_on_top());
  EXPECT_EQ(window_->size().width, 380);
  EXPECT_EQ(window_->size().height, 560);
  EXPECT_EQ(window_->position().x, 1520);
  EXPECT_EQ(window_->position().y, 444);
}

TEST_F(MiniMode, NormalFormInOrderThenShownCentredAndAnnounced) {
  ASSERT_TRUE(apply_mini_mode(*app_, true).ok());
  // Clears the call record so that the comparison sees the second switch alone. Events are kept
  // apart from it, which is why both payloads are still expected below.
  app_->log().clear();
  ASSERT_TRUE(apply_mini_mode(*app_, false).ok());
  EXPECT_EQ(calls(), kNormalCalls);
  EXPECT_EQ(mini_events(), (std::vector<json>{json(true), json(false)}));
  EXPECT_TRUE(window_->is_visible());
  EXPECT_TRUE(window_->resizable());
  EXPECT_FALSE(window_->always_on_top());
  EXPECT_EQ(window_->size().width, 1120);
  EXPECT_EQ(window_->min_size().width, 980);
  EXPECT_EQ(window_->min_size().height, 640);
  // Centred on the 1920x1080 monitor: (1920 - 1120) / 2 = 400 and (1080 - 720) / 2 = 180.
  EXPECT_EQ(window_->position().x, 400);
  EXPECT_EQ(window_->position().y, 180);
}

TEST_F(MiniMode, TheMonitorsScaleAndOriginPlaceTheCompactWindow) {
  window_->set_monitor(Monitor{-1920, 0, 1920, 1080, 1.0});
  ASSERT_TRUE(apply_mini_mode(*app_, true).ok());
  EXPECT_EQ(window_->position().x, -400);
  EXPECT_EQ(window_->position().y, 444);
  // Applying the compact form again on another monitor must use the new numbers, so the monitor
  // has to be read at each switch and not remembered.
  window_->set_monitor(Monitor{0, 0, 2560, 1440, 1.25});
  ASSERT_TRUE(apply_mini_mode(*app_, true).ok());
  EXPECT_EQ(window_->position().x, 2060);
  EXPECT_EQ(window_->position().y, 645);
}

// Covers the calls ahead of main.show in both orders. A failure there must end the sequence at
// once, pass on its text, send no event and leave the window hidden.
TEST_F(MiniMode, TheFirstFailingCallEndsTheSwitch) {
  struct Case {
    bool mini;
    const Calls* order;
    std::size_t failing;  // index into order
  };
  std::vector<Case> cases;
  // Index 4 asks for the monitor, which may fail without failing the switch.
  for (std::size_t i : {0, 1, 2, 3, 5}) cases.push_back({true, &kCompactCalls, i});
  for (std::size_t i = 0; i < 5; ++i) cases.push_back({false, &kNormalCalls, i});
  for (const auto& c : cases) {
    // A new app for each case, so neither the planned failure nor a half-changed window carries
    // over to the next one.
    testing::TempDir dir;
    auto app = testing::make_window_app(dir);
    ASSERT_TRUE(app->start().ok());
    app->log().clear();
    const std::string& call = (*c.order)[c.failing];
    // Failures are planned by call name without arguments: \"main.set_min_size 360x520\" becomes
    // \"main.set_min_size\". For \"main.center\" find returns npos and substr keeps the whole
    // text.
    std::string name = call.substr(0, call.find(' '));
    app->log().fail_call(name, "window says no to " + name);

    auto s = apply_mini_mode(*app, c.mini);
    ASSERT_FALSE(s.ok()) << call;
    EXPECT_EQ(s.error().display(), "window says no to " + name);
    // The failing call is logged too, hence the extra one: with failing at 2, three calls are
    // expected.
    Calls want(c.order->begin(), c.order->begin() + static_cast<long>(c.failing) + 1);
    EXPECT_EQ(app->calls(), want) << call;
    EXPECT_TRUE(app->events().empty()) << call;
    EXPECT_FALSE(app->window("main")->is_visible()) << call;
  }
}

// Placement is the one optional step. Without a usable monitor the window keeps its position, but
// the other calls and the event still happen.
TEST_F(MiniMode, AnUnknownOrUnreadableMonitorKeepsThePlace) {
  Calls without_position = kCompactCalls;
  // Index 5 is set_position. The monitor query stays in the expected list, since it is attempted
  // in both cases.
  without_position.erase(without_position.begin() + 5);

  window_->set_monitor(std::nullopt);
  ASSERT_TRUE(apply_mini_mode(*app_, true).ok());
  EXPECT_EQ(calls(), without_position);

  window_->set_monitor(Monitor{0, 0, 1920, 1080, 1.0});
  app_->log().clear();
  // Here the query itself fails, where above it succeeded and found no monitor; both have to end
  // the same way.
  app_->log().fail_call("main.current_monitor", "no display");
  ASSERT_TRUE(apply_mini_mode(*app_, true).ok());
  EXPECT_EQ(calls(), without_position);
  EXPECT_EQ(mini_events(), (std::vector<json>{json(true), json(true)}));
}

// There is no shortcut for a form that is already active: the full sequence runs again, which
// brings a moved window back to its corner, and the event is sent a second time.
TEST_F(MiniMode, ApplyingTheActiveFormAgainRedoesIt) {
  ASSERT_TRUE(apply_mini_mode(*app_, true).ok());
  ASSERT_TRUE(window_->set_position({5, 5}).ok());  // the user moved it
  app_->log().clear();
  ASSERT_TRUE(apply_mini_mode(*app_, true).ok());
  EXPECT_EQ(calls(), kCompactCalls);
  EXPECT_EQ(window_->position().x, 1520);
  EXPECT_EQ(mini_events(), (std::vector<json>{json(true), json(true)}));
}

// Sending the event on its own must not touch the window.
TEST_F(MiniMode, EmitSendsTheBareBoolean) {
  ASSERT_TRUE(emit_mini_event(*app_, false).ok());
  ASSERT_EQ(app_->events().size(), 1u);
  EXPECT_EQ(app_->events()[0].first, "talvo://mini");
  EXPECT_EQ(app_->events()[0].second.dump(), "false");
  EXPECT_TRUE(calls().empty());
}

TEST_F(MiniMode, SetMiniThroughTheDispatcher) {
  auto answer = app_->invoke("set_mini", {{"mini", true}});
  ASSERT_TRUE(answer.has_value());
  ASSERT_TRUE(answer->ok()) << answer->error().message;
  // The command answers null on success; the new mode is told through the event instead.
  EXPECT_EQ(answer->value(), json(nullptr));
  EXPECT_EQ(calls(), kCompactCalls);

  // From the hidden compact window back to the normal form.
  ASSERT_TRUE(window_->hide().ok());
  // Removes the hide call from the record, so the full normal sequence can be compared as it
  // stands.
  app_->log().clear();
  answer = app_->invoke("set_mini", {{"mini", false}, {"extra", 1}});
  ASSERT_TRUE(answer.has_value() && answer->ok());
  EXPECT_EQ(calls(), kNormalCalls);
  EXPECT_TRUE(window_->is_visible());
  EXPECT_EQ(mini_events(), (std::vector<json>{json(true), json(false)}));
}

// set_resizable is the third call, so the window has already been resized when the switch stops.
// The operation's text becomes the answer unchanged, and no event claims that the mode changed.
TEST_F(MiniMode, SetMiniAnswersTheFailingOperationsText) {
  app_->log().fail_call("main.set_resizable", "the window cannot be fixed in size");
  auto answer = app_->invoke("set_mini", {{"mini", true}});
  ASSERT_TRUE(answer.has_value());
  ASSERT_FALSE(answer->ok());
  EXPECT_EQ(answer->error().message, "the window cannot be fixed in size");
  EXPECT_TRUE(mini_events().empty());
}

TEST_F(MiniMode, SetMiniRefusesBadArgumentsBeforeTouchingTheWindow) {
  const std::string frame = "invalid args `mini` for command `set_mini`: ";
  struct Case {
    json args;
    std::string error;
  };
  // A key in the wrong case counts as missing, so Mini gives the same refusal as an empty object.
  // Text and numbers are not converted to a boolean.
  const Case cases[] = {
      {json::object(), frame + "command set_mini missing required key mini"},
      {{{"Mini", true}}, frame + "command set_mini missing required key mini"},
      {{{"mini", "true"}}, frame + "invalid type: string \"true\", expected a boolean"},
      {{{"mini", nullptr}}, frame + "invalid type: null, expected a boolean"},
      {{{"mini", 1}}, frame + "invalid type: integer `1`, expected a boolean"},
  };
  for (const auto& c : cases) {
    auto answer = app_->invoke("set_mini", c.args);
    ASSERT_TRUE(answer.has_value()) << c.args.dump();
    ASSERT_FALSE(answer->ok()) << c.args.dump();
    EXPECT_EQ(answer->error().message, c.error);
  }
  for (const char* name : {"Set_Mini", "set-mini", "setMini"}) {
    auto answer = app_->invoke(name, {{"mini", true}});
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->error().message, std::string("Command ") + name + " not found");
  }
  // Neither a refused argument nor an unknown name may leave a trace: no window call and no event.
  EXPECT_TRUE(calls().empty());
  EXPECT_TRUE(app_->events().empty());
}

}  // namespace
}  // namespace talvo::app
