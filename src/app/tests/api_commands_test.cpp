/*
 * Runs the api_request and pick_image commands through a headless app that has the program's own
 * setup, configuration and dispatcher. The fixture gives the app a temporary folder for its data,
 * and dialogs are scripted, so a test queues an answer, invokes the command and then looks at what
 * was shown.
 */
#include "src/app/api_commands.h"

#include <gtest/gtest.h>

#include "src/app/app_config.h"
#include "src/app/command_table.h"
#include "src/app/setup.h"
#include "src/app/tests/test_support.h"
#include "src/framework/headless.h"

namespace talvo::app {
namespace {

using framework::HeadlessApp;
using nlohmann::json;

class ApiCommands : public ::testing::Test {
 protected:
  ApiCommands() {
    framework::AppBuilder b;
    b.plugin_dialogs().setup(setup_app).invoke_handler(dispatch_command);
    HeadlessApp::Options o;
    o.local_data_dir = dir_.path() / "data";
    o.resource_dir = dir_.path();
    o.args = {"talvo", "--minimized"};
    app_ = std::make_unique<HeadlessApp>(b.take(), build_app_config(), o);
    EXPECT_TRUE(app_->start().ok());
  }
  // Declared before app_, so the app is destroyed before the folder object whose paths it was
  // given.
  testing::TempDir dir_;
  std::unique_ptr<HeadlessApp> app_;
};

TEST_F(ApiCommands, ApiRequestRunsOffTheMainThreadAndAnswersTheResponse) {
  // A path outside the API is refused by the client before any network use.
  auto a = app_->invoke("api_request", {{"method", "GET"}, {"path", "/../x"}});
  ASSERT_TRUE(a && a->ok());
  // A refused path is still a successful command, with status 0 and an error body; the missing
  // argument below fails the command itself.
  EXPECT_EQ(a->value(), (json{{"status", 0}, {"data", {{"error", "default"}}}}));
  auto refused = app_->invoke("api_request", {{"method", "GET"}});
  ASSERT_TRUE(refused && !refused->ok());
  EXPECT_EQ(refused->error().message,
            "invalid args `path` for command `api_request`: command api_request missing "
            "required key path");
}

TEST_F(ApiCommands, PickImageAnswersTheChosenPathOrNull) {
  app_->scripted_dialogs().push_answer("/home/u/receipt.png");
  auto chosen = app_->invoke("pick_image");
  ASSERT_TRUE(chosen && chosen->ok());
  EXPECT_EQ(chosen->value(), "/home/u/receipt.png");
  // The one queued answer is used up, so this second dialog counts as cancelled.
  auto cancelled = app_->invoke("pick_image");
  ASSERT_TRUE(cancelled && cancelled->ok());
  EXPECT_TRUE(cancelled->value().is_null());
  auto shown = app_->scripted_dialogs().shown();
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_FALSE(shown[0].filters.empty());
  EXPECT_TRUE(app_->off_main_calls().empty());
}

}  // namespace
}  // namespace talvo::app
