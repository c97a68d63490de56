/*
 * Tests the one-shot service runs and game launch without starting real programs. The OneShot
 * fixture puts a recording FakeProcesses in place of the system's and an empty file where the
 * service program should be; answer() sets what later runs print. The tests call the blocking
 * bodies, then check the value or error word returned and the arguments, input and options that
 * the fake recorded. Launch builds on the same fixture for links and executables.
 */
#include "src/tunnel_control/one_shot.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/testing/fake_processes.h"
#include "platform/testing/temp_dir.h"
#include "src/tunnel_control/game_launch.h"

namespace talvo::tunnel_control {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using platform::ProcessOutput;
using platform::testing::FakeProcesses;

using platform::testing::TempDir;

void touch(const fs::path& p) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << "";
}

struct OneShot : ::testing::Test {
  TempDir dir;
  FakeProcesses procs;
  core::TunnelControl tunnel;
  ControlPlatform platform;

  OneShot() {
    // Only the program is created. The key file is just passed on as an argument, and the blank in
    // its folder shows that it stays a single one.
    tunnel.service_exe = dir.path() / "resources/tunnel/talvo-tunnel";
    tunnel.key_file = dir.path() / "data dir/tunnel.key";
    touch(tunnel.service_exe);
    platform.processes = &procs;
  }
  void answer(std::string out) {
    // The text is captured by value, since the handler runs after answer() has returned; it gives
    // the same output until answer() is called again.
    procs.handler = [out](const FakeProcesses::Call&) { return ProcessOutput{0, 0, out, "x"}; };
  }
};

TEST_F(OneShot, ReadsOneValueFromTheOutput) {
  // A refusal passes the service's error text on, even an empty one; without a text it becomes
  // engine. Two values, blank output, bad UTF-8 and plain prose are engine too. Trimming covers
  // U+3000 and U+00A0, so the padded 42 is read. Nesting of 128 is read and 129 is not.
  struct Case {
    std::string out;
    std::optional<json> value;  // none: the error below
    std::string error;
  } cases[] = {
      {R"({"ok":false})", {}, "engine"},
      {R"({"ok":false,"error":""})", {}, ""},
      {R"({"error":"key: no such device","ok":false})", {}, "key: no such device"},
      {R"({"ok":false,"error":3})", {}, "engine"},
      {R"({"ok":"false","x":1})", json{{"ok", "false"}, {"x", 1}}, ""},
      {R"({"ok":true,"publicKey":"k"})", json{{"ok", true}, {"publicKey", "k"}}, ""},
      {"1 2", {}, "engine"},
      {"", {}, "engine"},
      {" \r\n\t ", {}, "engine"},
      {"[1]\n[2]\n", {}, "engine"},
      {"Usage of key:\n  -file string", {}, "engine"},
      {"\xff", {}, "engine"},
      {"\"a\xc0\xaf\"", {}, "engine"},
      {" \u3000\n 42 \u00a0\n", json(42), ""},
      {"null", json(nullptr), ""},
      {std::string(128, '[') + std::string(128, ']'),
       json::parse(std::string(128, '[') + std::string(128, ']')), ""},
      {std::string(129, '[') + std::string(129, ']'), {}, "engine"},
      {R"(["[[[[", "\"{"])", json::array({"[[[[", "\"{"}), ""},
  };
  for (const auto& c : cases) {
    answer(c.out);
    HelperResult r = run_helper(tunnel, {"vpns"}, std::nullopt, platform);
    if (c.value) {
      ASSERT_TRUE(r.ok()) << c.out << ": " << r.error().message;
      EXPECT_EQ(r.value(), *c.value) << c.out;
    } else {
      ASSERT_FALSE(r.ok()) << c.out;
      EXPECT_EQ(r.error().message, c.error) << c.out;
    }
  }
}

TEST_F(OneShot, RunsTheServiceWithItsArguments) {
  answer(R"({"created":false,"publicKey":"PUB="})");
  HelperResult key = tunnel_key_blocking(tunnel, platform);
  ASSERT_TRUE(key.ok());
  EXPECT_EQ(key.value(), "PUB=");
  answer(R"({"ok":true})");
  HelperResult forgot = tunnel_forget_key_blocking(tunnel, platform);
  ASSERT_TRUE(forgot.ok());
  EXPECT_TRUE(forgot.value().is_null());
  json games = json::array({{{"id", "a"}, {"name", "A b"}, {"processes", {"a.exe"}}}});
  answer("[]");
  ASSERT_TRUE(games_detect_blocking(tunnel, games, platform).ok());

  auto runs = procs.runs();
  ASSERT_EQ(runs.size(), 3u);
  const std::string exe = tunnel.service_exe.string(), key_file = tunnel.key_file.string();
  EXPECT_EQ(runs[0].argv, (std::vector<std::string>{exe, "key", "--file", key_file}));
  EXPECT_EQ(runs[0].input, "");
  EXPECT_EQ(runs[1].argv, (std::vector<std::string>{exe, "key", "--file", key_file, "--forget"}));
  EXPECT_EQ(runs[2].argv, (std::vector<std::string>{exe, "detect"}));
  // dump writes no blanks, and the default json type keeps its keys sorted, so the text can be
  // compared exactly.
  EXPECT_EQ(runs[2].input, R"([{"id":"a","name":"A b","processes":["a.exe"]}])");
  EXPECT_FALSE(runs[2].options.env);  // the environment is inherited
}

TEST_F(OneShot, KeyWithoutPublicKeyAndOtherVpnsAnswers) {
  // No such member, a number, and a list holding the word: the service answered each time, so the
  // error is key and not engine.
  for (const char* out : {R"({"ok":true})", R"({"publicKey":5})", R"(["publicKey"])"}) {
    answer(out);
    HelperResult r = tunnel_key_blocking(tunnel, platform);
    ASSERT_FALSE(r.ok()) << out;
    EXPECT_EQ(r.error().message, "key") << out;
  }
  // Entries that are not strings are dropped and the order is kept: A, 3, B, null gives A, B. A
  // refusal or unreadable output gives an empty list, not an error.
  struct Case {
    const char* out;
    json names;
  } cases[] = {
      {R"({"vpns":["A",3,"B",null]})", json::array({"A", "B"})},
      {R"({"vpns":null})", json::array()},
      {R"({"vpns":"A"})", json::array()},
      {R"({})", json::array()},
      {R"(["A"])", json::array()},
      {R"({"error":"vpns: broke","ok":false})", json::array()},
      {"garbage", json::array()},
  };
  for (const auto& c : cases) {
    answer(c.out);
    EXPECT_EQ(other_vpns_blocking(tunnel, platform), c.names) << c.out;
  }
}

TEST_F(OneShot, MissingOrUnstartableServiceIsEngine) {
  // The program file exists here, so the run is reached and it is the start itself that fails.
  procs.faults.failOn("run", platform::Error::make(platform::Errc::System, "spawn: EACCES"));
  EXPECT_EQ(tunnel_key_blocking(tunnel, platform).error().message, "engine");
  EXPECT_EQ(procs.runs().size(), 0u);

  fs::remove(tunnel.service_exe);
  fs::create_directories(tunnel.service_exe);  // a folder is not the program
  answer(R"({"publicKey":"k"})");
  EXPECT_EQ(tunnel_key_blocking(tunnel, platform).error().message, "engine");
  EXPECT_EQ(tunnel_forget_key_blocking(tunnel, platform).error().message, "engine");
  EXPECT_EQ(games_detect_blocking(tunnel, json::array(), platform).error().message, "engine");
  EXPECT_EQ(other_vpns_blocking(tunnel, platform), json::array());
  EXPECT_EQ(procs.runs().size(), 0u) << "nothing is started";
}

TEST(CheckGames, ListsOfAtMost200) {
  EXPECT_TRUE(check_games(json::array()));
  // Just the type and the count are checked: 200 numbers pass although no entry describes a game.
  EXPECT_TRUE(check_games(json(std::vector<int>(200, 1))));
  EXPECT_FALSE(check_games(json(std::vector<int>(201, 1))));
  EXPECT_FALSE(check_games(json::object()));
  EXPECT_FALSE(check_games(json(nullptr)));
  EXPECT_FALSE(check_games(json("[]")));
}

struct Launch : OneShot {
  std::optional<std::string> launch(std::optional<std::string> url,
                                    std::optional<std::string> exe) {
    return game_launch_blocking(url, exe, platform);
  }
};

TEST_F(Launch, Links) {
  const std::string steam = "steam://rungameid/";
  const std::string epic = "com.epicgames.launcher://apps/";
  // The bounds are tried from both sides: 12 digits pass and 13 fail, 399 characters pass and 400
  // fail. A Steam link needs a digit, while an Epic link may end at its prefix. Prefixes must
  // match in case, and digits of other scripts are refused.
  struct Case {
    std::string url;
    bool accepted;
  } cases[] = {
      {steam + "570", true},
      {steam + "123456789012", true},
      {steam, false},
      {steam + "1234567890123", false},
      {steam + "570 ", false},
      {" " + steam + "570", false},
      {steam + "57a", false},
      {steam + "٣", false},
      {"STEAM://rungameid/570", false},
      {epic + std::string(399, 'a'), true},
      {epic + std::string(400, 'a'), false},
      {epic, true},
      {epic + "ns%3Aitem%3AFig?action=launch&silent=true", true},
      {epic + "a/b", false},
      {epic + "a b", false},
      {epic + "a\"b", false},
      {"COM.epicgames.launcher://apps/x", false},
      {"https://example.com/", false},
      {"file:///etc/passwd", false},
  };
  for (const auto& c : cases) {
    // Launches add up over the loop, so each case is compared with the count before it.
    size_t before = procs.launches().size();
    auto r = launch(c.url, std::nullopt);
    if (c.accepted) {
      EXPECT_EQ(r, std::nullopt) << c.url;
      ASSERT_EQ(procs.launches().size(), before + 1) << c.url;
      EXPECT_EQ(procs.launches().back().argv,
                (std::vector<std::string>{"/usr/bin/xdg-open", c.url}));
    } else {
      EXPECT_EQ(r, "bad_url") << c.url;
      EXPECT_EQ(procs.launches().size(), before) << c.url;
    }
  }
  // Set after the loop so that the accepted links above can start. A good link whose handler fails
  // is launch_failed, not bad_url.
  procs.faults.failOn("launch", platform::Error::make(platform::Errc::NotFound, "no xdg-open"));
  EXPECT_EQ(launch(steam + "570", std::nullopt), "launch_failed");
}

TEST_F(Launch, Executables) {
  // The capital ending checks that case is ignored, and the blank in the folder that the path
  // stays one argument.
  fs::path game = dir.path() / "Games/Road Racer/RoadRacer.EXE";
  touch(game);
  touch(dir.path() / "Games/x.exe.lnk");
  touch(dir.path() / "Games/.exe");
  touch(dir.path() / "Games/noext");
  fs::create_directories(dir.path() / "Games/folder.exe");

  // Another scheme beside a valid exe: refused, nothing started.
  EXPECT_EQ(launch("https://example.com", game.string()), "bad_url");
  EXPECT_EQ(procs.launches().size(), 0u);

  // An empty link counts as none, so the executable is used.
  EXPECT_EQ(launch("", game.string()), std::nullopt);
  EXPECT_EQ(launch(std::nullopt, game.string()), std::nullopt);
  ASSERT_EQ(procs.launches().size(), 2u);
  EXPECT_EQ(procs.launches()[0].argv, (std::vector<std::string>{game.string()}));
  EXPECT_EQ(procs.launches()[0].options.cwd, (dir.path() / "Games/Road Racer").string());

  // x.exe.lnk ends in lnk, .exe has its only full stop in front and so no extension, and noext has
  // none at all; folder.exe and missing.exe pass by name and fail at the file check.
  for (const std::string bad :
       {"Games/x.exe.lnk", "Games/.exe", "Games/noext", "Games/folder.exe", "Games/missing.exe"}) {
    EXPECT_EQ(launch(std::nullopt, (dir.path() / bad).string()), "launch_failed") << bad;
  }
  EXPECT_EQ(launch(std::nullopt, std::nullopt), "launch_failed");
  EXPECT_EQ(launch("", std::nullopt), "launch_failed");
  // Still the two launches from above: the refused calls started nothing.
  EXPECT_EQ(procs.launches().size(), 2u);
  procs.faults.failOn("launch", platform::Error::make(platform::Errc::Denied, "EACCES"));
  EXPECT_EQ(launch(std::nullopt, game.string()), "launch_failed");
}

}  // namespace
}  // namespace talvo::tunnel_control
