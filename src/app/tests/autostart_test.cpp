/*
 * Tests start at log-on from the page's commands down to the desktop entry files. The fixture puts
 * an XdgAutostart over two temporary folders, machine and user, so that get_autostart and
 * set_autostart work on real files away from the session's own settings. Tests write, damage or
 * remove those files directly and read the effect back through the commands. The Exec quoting is
 * tested on its own, without an app.
 */
#include "platform/autostart.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <sstream>

#include "src/app/command_table.h"
#include "src/app/tests/test_support.h"
#include "src/framework/autostart_xdg.h"
#include "src/framework/headless.h"

namespace talvo::app {
namespace {

using nlohmann::json;

std::string read(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void write(const std::filesystem::path& p, const std::string& text) {
  // A test may write to the user folder before anything has been registered there, so the folder
  // is made first.
  std::filesystem::create_directories(p.parent_path());
  // The temporary stream closes at the end of the statement, so the text is in the file before a
  // command reads it.
  std::ofstream(p) << text;
}

class Autostart : public ::testing::Test {
 protected:
  Autostart() {
    folders_ = {dir_.path() / "etc-xdg-autostart", dir_.path() / "config" / "autostart"};
    // Plays a folder that refuses access: an errno value denies it and 0 lets it through. The flag
    // is read at each call, so a test can set it after the fixture has been built.
    auto gate = [this](const std::filesystem::path& folder) {
      return machine_denied_ && folder == folders_.machine ? EACCES : 0;
    };
    auto manager = std::make_shared<framework::XdgAutostart>(talvo::platform::AutostartEntry(
        folders_, "talvo", "/opt/my games/talvo", {"--minimized"}, gate));
    // No setup hook is registered, so AppState and the tray are not built; the two autostart
    // commands need only the manager.
    framework::AppBuilder b;
    b.plugin_autostart({"--minimized"}, "talvo");
    b.invoke_handler(dispatch_command);
    framework::AppConfig config;
    config.windows.push_back({.label = "main", .visible = false});
    framework::HeadlessApp::Options o;
    o.autostart = manager;
    app_ = std::make_unique<framework::HeadlessApp>(b.take(), config, o);
    EXPECT_TRUE(app_->start().ok());
  }

  json get() {
    auto a = app_->invoke("get_autostart");
    EXPECT_TRUE(a && a->ok());
    return a->value();
  }
  framework::Answer set(bool on) { return *app_->invoke("set_autostart", {{"on", on}}); }

  std::filesystem::path machine_file() const { return folders_.machine / "talvo.desktop"; }
  std::filesystem::path user_file() const { return folders_.user / "talvo.desktop"; }

  testing::TempDir dir_;
  talvo::platform::AutostartEntry::Folders folders_;
  bool machine_denied_ = false;
  // Declared last and so destroyed first, before the flag and the folders that the gate reads
  // through the fixture.
  std::unique_ptr<framework::HeadlessApp> app_;
};

TEST_F(Autostart, EnableWritesTheMachineEntryWithAQuotedPath) {
  EXPECT_EQ(get(), false);
  ASSERT_TRUE(set(true).ok());
  EXPECT_EQ(get(), true);
  // With both folders open to it, enabling writes the machine entry alone.
  EXPECT_FALSE(std::filesystem::exists(user_file()));
  std::string entry = read(machine_file());
  EXPECT_NE(entry.find("[Desktop Entry]\n"), std::string::npos);
  // The quotes enclose the program alone, so the space in its path does not split it and
  // --minimized stays a separate argument.
  EXPECT_NE(entry.find("\nExec=\"/opt/my games/talvo\" --minimized\n"), std::string::npos);
  EXPECT_NE(entry.find("\nX-GNOME-Autostart-enabled=true\n"), std::string::npos);
}

TEST_F(Autostart, ScenarioWithTheMachineFolderDenied) {
  machine_denied_ = true;
  ASSERT_TRUE(set(true).ok());
  // The refusal is not reported: enabling falls back to the user folder and still succeeds.
  EXPECT_FALSE(std::filesystem::exists(machine_file()));
  ASSERT_TRUE(std::filesystem::exists(user_file()));
  EXPECT_EQ(get(), true);

  // Marked disabled (as a session's start-up settings do): not enabled.
  write(user_file(),
        "[Desktop Entry]\nType=Application\nExec=\"/opt/my games/talvo\" "
        "--minimized\nX-GNOME-Autostart-enabled=false\n");
  EXPECT_EQ(get(), false);
  // Enabling again rewrites the mark.
  ASSERT_TRUE(set(true).ok());
  EXPECT_EQ(get(), true);

  // Disable removes the entry; the denied machine folder is passed over.
  ASSERT_TRUE(set(false).ok());
  EXPECT_FALSE(std::filesystem::exists(user_file()));
  EXPECT_EQ(get(), false);
  // Disabling with nothing registered is done too.
  ASSERT_TRUE(set(false).ok());
}

TEST_F(Autostart, EitherFoldersMarkDisablesAndOnlyDesktopEntriesCount) {
  ASSERT_TRUE(set(true).ok());
  // The hidden user entry outweighs the valid machine entry, which takes effect again as soon as
  // the user file is gone.
  write(user_file(), "[Desktop Entry]\nType=Application\nExec=talvo\nHidden=true\n");
  EXPECT_EQ(get(), false);
  std::filesystem::remove(user_file());
  EXPECT_EQ(get(), true);

  // Not a desktop entry with a command: not a registration.
  write(machine_file(), "garbage without a group\nExec=talvo\n");
  EXPECT_EQ(get(), false);
  write(machine_file(), "[Desktop Entry]\nType=Application\n");
  EXPECT_EQ(get(), false);

  // Unreadable (a folder in its place): an error, which reads as false.
  std::filesystem::remove(machine_file());
  std::filesystem::create_directories(machine_file());
  EXPECT_EQ(get(), false);
  // Disabling passes its failure on, where get_autostart answered a plain false.
  auto disable = set(false);
  EXPECT_FALSE(disable.ok());
}

TEST_F(Autostart, DisableRemovesBothEntries) {
  ASSERT_TRUE(set(true).ok());
  // Enabling writes only one of the folders, so the second entry is copied by hand.
  write(user_file(), read(machine_file()));
  ASSERT_TRUE(set(false).ok());
  EXPECT_FALSE(std::filesystem::exists(machine_file()));
  EXPECT_FALSE(std::filesystem::exists(user_file()));
}

TEST(AutostartExec, QuotingByTheDesktopEntryRules) {
  struct Case {
    std::string program;
    std::string exec;
  };
  // Two layers of escaping are expected. A quote, dollar sign, backquote or backslash gets a
  // backslash in front, and then each backslash is doubled, so a quote in the path comes out as
  // two backslashes and a quote, and a single backslash as four. A percent sign is doubled, since
  // a single one would begin a field code.
  const std::vector<Case> cases = {
      {"/usr/bin/talvo", "\"/usr/bin/talvo\" --minimized"},
      {"/opt/a b/talvo", "\"/opt/a b/talvo\" --minimized"},
      {"/opt/a\"b/talvo", "\"/opt/a\\\\\"b/talvo\" --minimized"},
      {"/opt/$HOME/`x`", "\"/opt/\\\\$HOME/\\\\`x\\\\`\" --minimized"},
      {"/opt/100%/talvo", "\"/opt/100%%/talvo\" --minimized"},
      {"/opt/a\\b", "\"/opt/a\\\\\\\\b\" --minimized"},
  };
  for (const auto& c : cases) {
    auto v = talvo::platform::AutostartEntry::execValue(c.program, {"--minimized"});
    ASSERT_TRUE(v.ok()) << c.program;
    EXPECT_EQ(*v, c.exec) << c.program;
  }
  // A line feed in the path is refused with Invalid, not escaped, as the entry's value has to stay
  // on one line.
  auto bad = talvo::platform::AutostartEntry::execValue("/opt/a\nb", {"--minimized"});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().code, talvo::platform::Errc::Invalid);
}

}  // namespace
}  // namespace talvo::app
