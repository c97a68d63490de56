#pragma once

// A headless program set up as the real one is (hooks, command table,
// configuration, setup_app), started with "--minimized" so that the main
// window is hidden and the call log is empty when a test begins.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "src/app/app_config.h"
#include "src/app/command_table.h"
#include "src/app/setup.h"
#include "src/app/tests/test_support.h"
#include "src/app/window_tray.h"
#include "src/framework/headless.h"

namespace talvo::app::testing {

inline std::unique_ptr<framework::HeadlessApp> make_window_app(
    const TempDir& dir, std::optional<framework::Icon> default_icon = std::nullopt) {
  framework::AppBuilder b;
  b.plugin_single_instance(on_second_instance)
      .setup(setup_app)
      .on_window_event(on_main_window_event)
      .invoke_handler(dispatch_command);
  framework::HeadlessApp::Options o;
  o.local_data_dir = dir.path() / "data";
  o.resource_dir = dir.path() / "out";
  o.args = {"talvo", "--minimized"};
  o.default_icon = std::move(default_icon);
  return std::make_unique<framework::HeadlessApp>(b.take(), build_app_config(), o);
}

class WindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    app_ = make_window_app(dir_);
    ASSERT_TRUE(app_->start().ok());
    window_ = app_->headless_window("main");
    ASSERT_NE(window_, nullptr);
    app_->log().clear();
  }
  void TearDown() override { EXPECT_TRUE(app_->off_main_calls().empty()); }

  std::vector<std::string> calls() const { return app_->calls(); }
  std::vector<nlohmann::json> mini_events() const {
    std::vector<nlohmann::json> out;
    for (const auto& [name, payload] : app_->events()) {
      if (name == "talvo://mini") out.push_back(payload);
    }
    return out;
  }

  TempDir dir_;
  std::unique_ptr<framework::HeadlessApp> app_;
  std::shared_ptr<framework::HeadlessWindow> window_;
};

}  // namespace talvo::app::testing
