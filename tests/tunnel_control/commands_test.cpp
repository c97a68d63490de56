// The one-shot commands and game launch as the page calls them: through the
// program's command table, running the real tunnel service of this build.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "game_tree.h"
#include "platform/process_setup.h"
#include "platform/testing/fake_processes.h"
#include "src/app/command_table.h"
#include "src/core/app_state.h"
#include "src/framework/headless.h"
#include "src/tunnel_control/one_shot.h"

// Runs the one-shot tunnel commands and the game launch end to end, from a call by name in a
// headless application to the files, processes and answers that result. The fixture builds a game
// tree and a platform setup; start() copies that setup into the command handler, starts the
// application and hands it the state, so a test changes the setup before start() and makes calls
// only after it. Key, detection and launch tests check real side effects, while the refusal test
// swaps in fake processes to show that nothing was started. Launched programs outlive the call
// that starts them, so their effects are polled for within a time limit.
extern char** environ;

namespace talvo {
namespace {

namespace fs = std::filesystem;
using framework::Answer;
using nlohmann::json;
using tunnel::testing::GameTree;

// The children of this process that are zombies now.
std::vector<pid_t> zombie_children() {
  std::vector<pid_t> zombies;
  for (const auto& e : fs::directory_iterator("/proc")) {
    std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(e.path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The process name sits in parentheses and may itself hold spaces or parentheses, so fields
    // are counted from the last one. In "42 (sh) Z 7" that is index 6, which puts the state at
    // index 8 and the parent's id at index 10.
    size_t close = stat.rfind(')');
    // A process can end between the folder listing and the read. Its text is then empty and it is
    // skipped; the length check also keeps the fixed offsets below inside the string.
    if (close == std::string::npos || close + 4 > stat.size()) continue;
    char state = stat[close + 2];
    pid_t ppid = static_cast<pid_t>(std::strtol(stat.c_str() + close + 4, nullptr, 10));
    if (ppid == getpid() && state == 'Z') zombies.push_back(std::stoi(name));
  }
  return zombies;
}

// Waits, within a bound, for a condition that another process makes true.
bool eventually(const std::function<bool()>& pred) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // The condition is tested before the clock, so one that already holds returns true without
  // sleeping.
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

class Commands : public ::testing::Test {
 protected:
  GameTree tree;
  // Built from tree.dir, so it must stay declared after tree: members are initialised in
  // declaration order.
  fs::path data = tree.dir / "data";
  tunnel_control::ControlPlatform platform = tunnel_control::system_control_platform();

  // resource_dir: the folder that holds resources/tunnel/talvo-tunnel.
  void start(const fs::path& resource_dir = TALVO_OUT_DIR) {
    // As the program does first thing: a write to a child that has gone is
    // an error to pass over, not a signal that ends us.
    platform::initProcess();
    fs::create_directories(data);
    // The service's runs see the fixture machine and keep their sealing key
    // in the test's folder.
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      std::string v = *e;
      // Inherited values are dropped before the test's own are appended. Otherwise a name could
      // occur twice, and which value counts would depend on how the child reads its environment.
      if (v.starts_with("TALVO_HIVE=") || v.starts_with("ProgramData=") ||
          v.starts_with("XDG_DATA_HOME="))
        continue;
      env.push_back(v);
    }
    env.push_back("TALVO_HIVE=" + tree.hive);
    env.push_back("ProgramData=" + tree.programData);
    env.push_back("XDG_DATA_HOME=" + (tree.dir / "xdg"));
    platform.child_env = env;
    platform.url_opener = tree.dir / "bin/xdg-open";

    tunnel_control::TunnelSettings tunnel;
    tunnel.control = platform;
    framework::AppBuilder b;
    b.invoke_handler(app::command_handler(tunnel));
    framework::AppConfig config;
    config.windows.push_back({.label = "main", .visible = false});
    app_ = std::make_unique<framework::HeadlessApp>(b.take(), config,
                                                    framework::HeadlessApp::Options{});
    ASSERT_TRUE(app_->start().ok());
    state_ = std::make_shared<core::AppState>(nullptr, std::map<std::string, std::string>{}, data,
                                              resource_dir);
    app_->manage(state_);
  }

  Answer call(const std::string& name, json args = json::object()) {
    auto a = app_->invoke(name, std::move(args), std::chrono::seconds(60));
    // EXPECT rather than ASSERT, since a fatal assertion needs a function that returns void. A
    // missing answer becomes a failed Answer, so the caller's own checks can still run without
    // reading an empty optional.
    EXPECT_TRUE(a.has_value()) << name << " did not answer";
    return a ? *a : Answer(framework::fail("no answer"));
  }

  // A success yields a fixed text, so comparing it with an expected error fails readably instead
  // of asking a successful answer for its error.
  static std::string error_of(const Answer& a) { return a.ok() ? "(success)" : a.error().message; }

  std::unique_ptr<framework::HeadlessApp> app_;
  std::shared_ptr<core::AppState> state_;
};

TEST_F(Commands, TunnelKeyAndForgetThroughTheService) {
  start();
  Answer first = call("tunnel_key");
  ASSERT_TRUE(first.ok()) << error_of(first);
  ASSERT_TRUE(first.value().is_string());
  EXPECT_EQ(first.value().get<std::string>().size(), 44u);
  EXPECT_TRUE(fs::exists(data / "tunnel.key"));
  Answer again = call("tunnel_key");
  ASSERT_TRUE(again.ok());
  // An equal value shows that the second call reuses the stored key; the inequality after
  // forgetting shows that a new one is made.
  EXPECT_EQ(again.value(), first.value());

  Answer forgot = call("tunnel_forget_key");
  ASSERT_TRUE(forgot.ok()) << error_of(forgot);
  EXPECT_TRUE(forgot.value().is_null());
  EXPECT_FALSE(fs::exists(data / "tunnel.key"));
  Answer fresh = call("tunnel_key");
  ASSERT_TRUE(fresh.ok());
  EXPECT_NE(fresh.value(), first.value());

  // A key file the service cannot write: its own error text, unchanged.
  fs::remove(data / "tunnel.key");
  // A folder with something in it can be neither opened for writing nor replaced by a file. Unlike
  // permission bits, this also holds when the tests run as root.
  fs::create_directories(data / "tunnel.key" / "in the way");
  Answer refused = call("tunnel_key");
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.error().message.starts_with("key: ")) << refused.error().message;
}

TEST_F(Commands, GamesDetectThroughTheService) {
  start();
  json games = json::array({
      {{"id", "rr"}, {"name", "Road Racer 2"}, {"processes", {"RoadRacer.exe"}}},
      {{"id", "kl"}, {"name", "kart legends"}, {"processes", {"kartlegends.EXE"}}},
      {{"id", "x"}, {"name", "Nothing"}, {"processes", {"nothing.exe"}}},
  });
  Answer r = call("games_detect", {{"games", games}});
  ASSERT_TRUE(r.ok()) << error_of(r);
  ASSERT_EQ(r.value().size(), 3u);
  // Comparing the whole object also catches extra keys. The entry not found, at index 2, must
  // leave out exe, source and launchUrl rather than carry them as null.
  EXPECT_EQ(r.value()[0], (json{{"id", "rr"},
                                {"installed", true},
                                {"running", false},
                                {"exe", tree.roadRacerExe},
                                {"source", "steam"},
                                {"launchUrl", "steam://rungameid/570"}}));
  EXPECT_EQ(r.value()[1]["source"], "epic");
  EXPECT_EQ(r.value()[1]["exe"], tree.kartExe);
  EXPECT_EQ(r.value()[2], (json{{"id", "x"}, {"installed", false}, {"running", false}}));

  json many = json::array();
  // 200 is the largest list accepted; 201 is refused as bad_request. The entries differ only in
  // id, so this also shows that repeated games are answered one by one, not merged.
  for (int i = 0; i < 200; ++i)
    many.push_back(
        {{"id", std::to_string(i)}, {"name", "Road Racer 2"}, {"processes", {"roadracer.exe"}}});
  Answer all = call("games_detect", {{"games", many}});
  ASSERT_TRUE(all.ok()) << error_of(all);
  ASSERT_EQ(all.value().size(), 200u);
  EXPECT_EQ(all.value()[199]["launchUrl"], "steam://rungameid/570");

  // An array of numbers passes the command's own check on the list, so the error here carries the
  // service's "detect:" prefix instead of being bad_request.
  Answer numbers = call("games_detect", {{"games", {1, 2}}});
  EXPECT_EQ(error_of(numbers), "detect: bad input");

  // More than the service reads (1 MiB): it answers after reading its part
  // and ends while the rest is still being written; neither side stalls.
  json big = json::array();
  // The names alone come to 200 * 8000 = 1,600,000 bytes, above 1,048,576, while the count stays
  // within the limit that would give bad_request.
  for (int i = 0; i < 200; ++i)
    big.push_back({{"id", std::to_string(i)}, {"name", std::string(8000, 'n')}});
  EXPECT_EQ(error_of(call("games_detect", {{"games", big}})), "detect: bad input");
}

TEST_F(Commands, GamesDetectRefusesBeforeStartingAnything) {
  platform::testing::FakeProcesses procs;
  // Must come before start(), which copies platform into the handler; set later, the fake would
  // see no runs and the last check would prove nothing.
  platform.processes = &procs;
  start();
  json many = json::array();
  for (int i = 0; i < 201; ++i) many.push_back({{"id", "g"}});
  // The last value is a string whose text looks like an array, and it must be refused like the
  // others.
  for (const json& games : {many, json::object(), json(nullptr), json("[]")}) {
    EXPECT_EQ(error_of(call("games_detect", {{"games", games}})), "bad_request") << games;
  }
  // An absent argument differs from a null one: it fails while arguments are read, with a message
  // naming the key, not with bad_request.
  EXPECT_EQ(error_of(call("games_detect")),
            "invalid args `games` for command `games_detect`: command games_detect missing "
            "required key games");
  EXPECT_TRUE(procs.runs().empty());
}

TEST_F(Commands, OtherVpnsAnswersAListOfNames) {
  start();
  Answer r = call("other_vpns");
  ASSERT_TRUE(r.ok());
  ASSERT_TRUE(r.value().is_array()) << r.value();
  // The result depends on the machine running the test, so only its shape is checked and an empty
  // list passes.
  for (const auto& name : r.value()) EXPECT_TRUE(name.is_string()) << r.value();
}

TEST_F(Commands, WithoutTheServiceProgram) {
  start(tree.dir / "empty");
  EXPECT_EQ(error_of(call("tunnel_key")), "engine");
  EXPECT_EQ(error_of(call("tunnel_forget_key")), "engine");
  // The empty list is valid input, so the error comes from the absent program and not from the
  // argument check.
  EXPECT_EQ(error_of(call("games_detect", {{"games", json::array()}})), "engine");
  Answer vpns = call("other_vpns");
  ASSERT_TRUE(vpns.ok());
  // Unlike the other three commands, this one turns the absent program into a successful empty
  // list.
  EXPECT_EQ(vpns.value(), json::array());
}

TEST_F(Commands, GameLaunchOfALinkAndOfAnExecutable) {
  // A stand-in URL handler that writes down what it was given.
  GameTree::file(tree.dir / "bin/xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$0.args\"\n");
  fs::permissions(tree.dir / "bin/xdg-open", fs::perms::owner_all);
  // A game that writes down the folder it runs in.
  fs::path game = tree.dir / "Games/Road Racer/RoadRacer.EXE";
  GameTree::file(game, "#!/bin/sh\npwd > started-in\n");
  fs::permissions(game, fs::perms::owner_all);
  start();

  Answer link = call("game_launch", {{"url", "steam://rungameid/570"}, {"exe", nullptr}});
  ASSERT_TRUE(link.ok()) << error_of(link);
  EXPECT_TRUE(link.value().is_null());
  // Waits for content, not mere existence, because the shell creates the redirected file empty
  // before printf fills it.
  ASSERT_TRUE(eventually(
      [&] { return !tunnel::testing::readAll(tree.dir / "bin/xdg-open.args").empty(); }));
  EXPECT_EQ(tunnel::testing::readAll(tree.dir / "bin/xdg-open.args"), "steam://rungameid/570\n");

  // An empty link counts as no link, so the executable is started.
  Answer exe = call("game_launch", {{"url", ""}, {"exe", game.string()}});
  ASSERT_TRUE(exe.ok()) << error_of(exe);
  fs::path marker = game.parent_path() / "started-in";
  ASSERT_TRUE(eventually([&] { return !tunnel::testing::readAll(marker).empty(); }));
  // The script writes to a relative path, so started in another folder it would leave no marker
  // here and the wait above would time out.
  EXPECT_EQ(tunnel::testing::readAll(marker), game.parent_path().string() + "\n");

  // A malformed link is refused even though a usable executable comes with it; there is no
  // fallback from one to the other.
  EXPECT_EQ(error_of(call("game_launch", {{"url", "steam://rungameid/"}, {"exe", game.string()}})),
            "bad_url");
  EXPECT_EQ(error_of(call("game_launch")), "launch_failed");
  EXPECT_EQ(error_of(call("game_launch", {{"url", 5}})),
            "invalid args `url` for command `game_launch`: invalid type: integer `5`, expected a "
            "string");

  // Both children ended; neither stays behind as a zombie.
  EXPECT_TRUE(eventually([] { return zombie_children().empty(); }));
}

}  // namespace
}  // namespace talvo
