/*
 * Tests the small commands through the real dispatch_command, on a headless app without a setup
 * hook, so AppState exists only where a test registers it. device_name_from is also checked as a
 * plain function with a table of raw values. The fixture registers the opener plugin and no
 * autostart, which gives the tests a recorder for opened links and a case of a missing plugin.
 */
#include "src/app/small_commands.h"

#include <gtest/gtest.h>

#include <fstream>

#include "common/service_base.h"
#include "platform/computer_name.h"
#include "platform/tun_node.h"
#include "src/app/command_table.h"
#include "src/app/tests/test_support.h"
#include "src/core/app_state.h"
#include "src/framework/headless.h"

namespace talvo::app {
namespace {

using framework::HeadlessApp;
using nlohmann::json;

std::string repeat(const std::string& unit, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += unit;
  return s;
}

// Null, empty or invalid UTF-8 gives \"Windows PC\". Any other value is cut to 40 characters, and
// surrounding spaces are kept.
TEST(DeviceName, Table) {
  const std::string persian = "\xD8\xA8";  // one two-byte letter
  struct Case {
    const char* value;
    std::string expected;
  };
  const std::string ascii45 = repeat("a", 40) + "bcdef";
  // The limit counts characters, not bytes: 45 two-byte letters are 90 bytes and are cut to 80.
  // The four-byte characters below go from 164 bytes to 160; counting UTF-16 units would keep just
  // 20 of them.
  const std::string persian45 = repeat(persian, 45);
  const std::string invalid = "pc\xC3";
  const std::string surrogate = "pc\xED\xA0\x80";
  const std::string overlong = "pc\xC0\xAF";
  const std::string spaced = "  my pc  ";
  const std::string emoji40 = repeat("\xF0\x9F\x8E\xAE", 41);
  // Case stores bare pointers, so the strings above are named locals that live as long as the
  // table; temporaries would leave dangling pointers.
  const std::vector<Case> cases = {
      {nullptr, "Windows PC"},
      {"", "Windows PC"},
      {invalid.c_str(), "Windows PC"},
      {surrogate.c_str(), "Windows PC"},
      {overlong.c_str(), "Windows PC"},
      {"DESKTOP-1", "DESKTOP-1"},
      {spaced.c_str(), spaced},
      {ascii45.c_str(), repeat("a", 40)},
      {persian45.c_str(), repeat(persian, 40)},
      {emoji40.c_str(), repeat("\xF0\x9F\x8E\xAE", 40)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(device_name_from(c.value), c.expected) << (c.value ? c.value : "(unset)");
  }
}

class SmallCommands : public ::testing::Test {
 protected:
  SmallCommands() {
    framework::AppBuilder b;
    b.plugin_opener();
    b.invoke_handler(dispatch_command);
    framework::AppConfig config;
    config.version = "0.2.1";
    config.windows.push_back({.label = "main", .visible = false});
    HeadlessApp::Options o;
    o.resource_dir = dir_.path();
    o.local_data_dir = dir_.path() / "data";
    app_ = std::make_unique<HeadlessApp>(b.take(), config, o);
    EXPECT_TRUE(app_->start().ok());
  }

  framework::Answer call(const std::string& name, json args = json::object()) {
    auto a = app_->invoke(name, std::move(args));
    EXPECT_TRUE(a.has_value());
    return *a;
  }

  // Declared before app_, so the app is destroyed first and the directory object outlives it.
  testing::TempDir dir_;
  std::unique_ptr<HeadlessApp> app_;
};

TEST_F(SmallCommands, OpenExternalPassesOnlyHttpAndHttpsUnchanged) {
  for (const char* bad : {"HTTPS://x", "Http://x", "ftp://x", "mailto:a@b", "", "https:/x",
                          " https://x", "javascript:alert(1)", "file:///etc/passwd"}) {
    auto a = call("open_external", {{"url", bad}});
    ASSERT_FALSE(a.ok()) << bad;
    EXPECT_EQ(a.error().message, "bad_url") << bad;
  }
  // Refused links must not have reached the opener at all.
  EXPECT_TRUE(app_->recording_opener()->opened().empty());
  for (const char* good : {"http://", "https://example.test/a b?c=\"d\"#e"}) {
    auto a = call("open_external", {{"url", good}});
    ASSERT_TRUE(a.ok()) << good;
    EXPECT_TRUE(a.value().is_null());
  }
  EXPECT_EQ(app_->recording_opener()->opened(),
            (std::vector<std::string>{"http://", "https://example.test/a b?c=\"d\"#e"}));
  // From here on the opener refuses too, and its own text must arrive as the error in place of
  // bad_url.
  app_->recording_opener()->fail_with("no handler for https");
  auto failed = call("open_external", {{"url", "https://x"}});
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message, "no handler for https");
}

TEST_F(SmallCommands, SiteUrlAndVersion) {
  auto site = call("site_url");
  ASSERT_TRUE(site.ok());
  EXPECT_EQ(site.value(), std::string(SERVICE_BASE));
  // The line above compares the constant with itself, so a changed SERVICE_BASE would pass it; the
  // fixed length notices a stray or lost character.
  EXPECT_EQ(site.value().get<std::string>().size(), 24u);
  auto version = call("app_version");
  ASSERT_TRUE(version.ok());
  EXPECT_EQ(version.value(), "0.2.1");
}

TEST_F(SmallCommands, DeviceNameAnswersTheMachinesName) {
  // COMPUTERNAME is Windows' own variable; here the machine's host name
  // counts, whatever the environment says.
  setenv("COMPUTERNAME", "GAMING-RIG-NOT-THIS", 1);
  auto a = call("device_name");
  // Removed before the first assertion, so a failing one can't leave the variable set for other
  // tests.
  unsetenv("COMPUTERNAME");
  ASSERT_TRUE(a.ok());
  auto name = platform::computerName();
  ASSERT_TRUE(name) << "this machine has a host name";
  // The expected value goes through the same function, since a long host name would be cut to 40
  // characters.
  EXPECT_EQ(a.value(), device_name_from(name->c_str()));
  EXPECT_NE(a.value(), "GAMING-RIG-NOT-THIS");
  EXPECT_NE(a.value(), "Windows PC");
}

// The fixture leaves out the autostart plugin. Reading then answers a plain false, while a change
// that can't be carried out has to be reported as an error.
TEST_F(SmallCommands, AutostartWithoutItsPluginAnswersFalseOrTheError) {
  auto get = call("get_autostart");
  ASSERT_TRUE(get.ok());
  EXPECT_EQ(get.value(), false);
  auto set = call("set_autostart", {{"on", true}});
  ASSERT_FALSE(set.ok());
}

TEST_F(SmallCommands, TunnelAvailableNeedsTheServiceProgram) {
  auto state = std::make_shared<core::AppState>(nullptr, std::map<std::string, std::string>{},
                                                dir_.path() / "data", dir_.path());
  // Without a setup hook the state has to be registered by hand before the command can find the
  // service path.
  app_->manage(state);
  auto missing = call("tunnel_available");
  ASSERT_TRUE(missing.ok());
  EXPECT_EQ(missing.value(), false);
  std::filesystem::create_directories(state->tunnel.service_exe.parent_path());
  { std::ofstream(state->tunnel.service_exe) << "#!/bin/sh\n"; }
  // The same app and state now give a new answer, so the file has to be looked up on each call.
  auto present = call("tunnel_available");
  ASSERT_TRUE(present.ok());
  // The service file alone is not enough: the machine needs a TUN device as well, and test
  // machines may lack one, so the platform's own answer is the expected value.
  EXPECT_EQ(present.value(), talvo::platform::tunDevicePresent());
}

}  // namespace
}  // namespace talvo::app
