/*
 * Checks how game names, paths, installed-game sources and running processes become one answer per
 * game. The first tables pin name matching and path cleaning, and the search tests build real
 * folder trees. The candidate tests read Steam, Epic and uninstall entries from fixture files or a
 * fake registry. The last two tests run detect() over those sources together with a fake process
 * list, to pin which source wins and how often the sources are read.
 */
#include "tunnel/detect.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <filesystem>

#include "game_tree.h"
#include "platform/hive.h"
#include "platform/spawn.h"
#include "platform/testing/fake_process_list.h"
#include "platform/testing/fake_registry.h"

namespace tunnel {
namespace {

namespace fs = std::filesystem;
using talvo::platform::HiveRoot;
using talvo::platform::testing::FakeProcessList;
using talvo::platform::testing::FakeRegistry;
using testing::GameTree;
using testing::TempDir;

// Names are normalized first, then one may be contained in the other, but 4 bytes are too few for
// that: "kart" against "kart2" fails, while "rally" (5 bytes) is found inside "starrallydeluxe".
// Word order counts.
TEST(NamesMatch, Table) {
  struct Case {
    const char* a;
    const char* b;
    bool match;
  } cases[] = {
      {"Road-Racer 2", "road racer 2", true},
      {"Kart", "Kart 2", false},  // "kart" has 4 bytes
      {"Kart 2", "Kart", false},
      {"Star Rally", "Star Rally Deluxe", true},
      {"Star Rally Deluxe", "Star Rally", true},
      {"Rally", "Star Rally Deluxe", true},
      {"ÉCLAIR", "éclair", true},
      {"نبرد: خیابان‌ها", "نبرد خیابانها", true},
      {"!!!", "!!!", false},  // nothing left to compare
      {"", "", false},
      {"Tank Squad", "Squad Tank", false},
  };
  for (const auto& c : cases) EXPECT_EQ(namesMatch(c.a, c.b), c.match) << c.a << " / " << c.b;
  EXPECT_EQ(normalize("Road-Racer 2™ (٣)"), "roadracer2٣");
  // The literal is split because a hex escape swallows the hex digits after it, so \xffb would be
  // one escape. The byte 0xFF is not valid UTF-8 and is dropped.
  EXPECT_EQ(normalize("a\xff"
                      "b"),
            "ab");
}

// A ".." removes the part before it, is dropped at the root of an absolute path, and stays when a
// relative path has nothing left to remove. In "a/../../b" the first ".." cancels "a" and the
// second remains, giving "../b".
TEST(CleanPath, Table) {
  for (auto [in, out] : std::vector<std::pair<std::string, std::string>>{
           {"/a//b/./c/", "/a/b/c"},
           {"/a/b/../../..", "/"},
           {"a/../../b", "../b"},
           {"", "."},
           {"/Games/Road Racer/", "/Games/Road Racer"}}) {
    EXPECT_EQ(cleanPath(in), out) << in;
  }
}

struct FindExeTest : ::testing::Test {
  TempDir dir;
  std::string mk(const std::string& rel) {
    std::string p = dir / rel;
    GameTree::file(p, "");
    return p;
  }
};

TEST_F(FindExeTest, DepthCaseAndOrder) {
  // Folder 6 is six levels below g, the deepest that is searched; seven.exe lies one level further
  // down. The wanted name is lower case, while the result keeps the spelling on disk.
  std::string six = mk("g/1/2/3/4/5/6/Six.EXE");
  mk("g/1/2/3/4/5/6/7/seven.exe");
  EXPECT_EQ(findExe(dir / "g", {"six.exe"}), six);
  EXPECT_EQ(findExe(dir / "g/", {"seven.exe"}), std::nullopt);
  // One folder higher up, the seventh level is the sixth.
  EXPECT_EQ(findExe(dir / "g/1", {"seven.exe"}), dir / "g/1/2/3/4/5/6/7/seven.exe");
  // Depth first, in name order: a/ is searched before b.exe.
  std::string inA = mk("h/a/deep/b.exe");
  mk("h/b.exe");
  EXPECT_EQ(findExe(dir / "h", {"b.exe"}), inA);
  EXPECT_EQ(findExe(dir / "missing", {"b.exe"}), std::nullopt);
  EXPECT_EQ(findExe(dir / "h/b.exe", {"b.exe"}), std::nullopt);  // not a folder
}

TEST_F(FindExeTest, SymbolicLinksAreNotFollowed) {
  mk("outside/secret.exe");
  fs::create_directories(dir / "game");
  fs::create_directory_symlink(dir / "outside", dir / "game/link");
  fs::create_directory_symlink(dir / "game", dir / "game/loop");
  EXPECT_EQ(findExe(dir / "game", {"secret.exe"}), std::nullopt);
}

TEST_F(FindExeTest, StopsAfter20000Entries) {
  // The install folder counts as the first entry, so 19,998 files before
  // the executable leave it as the 20,000th, and one more puts it beyond.
  fs::create_directories(dir / "big");
  for (int i = 0; i < 19998; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "/f%05d", i);
    testing::writeAll(dir / "big" + name, "");
  }
  mk("big/z.exe");
  EXPECT_EQ(findExe(dir / "big", {"z.exe"}), dir / "big/z.exe");
  // f99999 sorts after f19997 but before z.exe, which moves z.exe from the 20,000th to the
  // 20,001st entry.
  mk("big/f99999");
  EXPECT_EQ(findExe(dir / "big", {"z.exe"}), std::nullopt);
}

TEST(Candidates, SteamEpicAndRegistryFromTheFixtureTree) {
  GameTree t;
  auto registry = talvo::platform::hiveFileRegistry(t.hive, t.hive);
  auto steam = steamCandidates(*registry);
  // The Steam root is named by the registry and again by libraryfolders.vdf, yet its game comes up
  // once. The manifests with an 11-digit app id and with a slash in the install folder are left
  // out.
  ASSERT_EQ(steam.size(), 2u);
  EXPECT_EQ(steam[0].name, "Road-Racer 2");  // the first value of "name" wins
  EXPECT_EQ(steam[0].dir, t.steam + "/steamapps/common/RoadRacer");
  EXPECT_EQ(steam[0].source, "steam");
  EXPECT_EQ(steam[0].launch, "steam://rungameid/570");
  EXPECT_EQ(steam[1].dir, t.library2 + "/steamapps/common/StarRally");
  EXPECT_EQ(steam[1].launch, "steam://rungameid/8190");

  auto epic = epicCandidates(t.programData);
  ASSERT_EQ(epic.size(), 2u);  // too large, and without InstallLocation: left out
  EXPECT_EQ(epic[0].name, "Kart Legends");
  EXPECT_EQ(epic[0].launch,
            "com.epicgames.launcher://apps/ns1%3Aitem1%3AFig?action=launch&silent=true");
  EXPECT_EQ(epic[1].name, "Blank App");
  // Its AppName holds a blank, so no launch link is made, but the game remains a candidate.
  EXPECT_EQ(epic[1].launch, "");

  auto reg = registryCandidates(*registry);
  // Of the four uninstall entries, one has no InstallLocation and one has a number there; neither
  // gives a candidate.
  ASSERT_EQ(reg.size(), 2u);
  EXPECT_EQ(reg[0].name, "Tank Squad");
  EXPECT_EQ(reg[0].dir, t.dir / "Tank Squad");  // quotes and blanks trimmed
  EXPECT_EQ(reg[1].name, "Road Racer 2");
  EXPECT_EQ(reg[1].source, "registry");
}

// Without ProgramData the manifests come from one fixed folder, never from
// a "C:\ProgramData" below wherever the program was started: a manifest
// planted there must not name an install folder, whose executable a launch
// would start.
TEST(Candidates, TheDefaultProgramDataDoesNotDependOnTheWorkingFolder) {
  ASSERT_EQ(defaultProgramData().rfind('/', 0), 0u) << defaultProgramData();
  GameTree t;
  // On Linux a backslash is an ordinary character in a file name, so this is a single folder
  // directly under t.dir, which a relative "C:\ProgramData" would reach once t.dir is the working
  // folder.
  const std::string planted = t.dir / "C:\\ProgramData";
  std::filesystem::create_directories(planted);
  std::filesystem::rename(t.programData + "/Epic", planted + "/Epic");
  ASSERT_EQ(epicCandidates(planted).size(), 2u);  // what the planted folder holds

  const auto before = std::filesystem::current_path();
  std::filesystem::current_path(t.dir.path());
  auto epic = epicCandidates("");
  std::filesystem::current_path(before);
  // The list need not be empty, since the machine's real folder may hold manifests; the planted
  // game is what must be absent.
  for (const auto& c : epic) EXPECT_NE(c.name, "Kart Legends") << c.dir;
}

TEST(Candidates, SteamLinesAndValues) {
  TempDir dir;
  FakeRegistry registry;
  registry.setValue(HiveRoot::LocalMachine, "SOFTWARE\\Valve\\Steam", "InstallPath", dir / "S");
  registry.setValue(HiveRoot::LocalMachine, "SOFTWARE\\WOW6432Node\\Valve\\Steam", "InstallPath",
                    "");
  // A doubled backslash in a library path is one backslash in the name.
  GameTree::file(dir / "S/steamapps/libraryfolders.vdf",
                 "\"path\" \"" + dir / "odd\\\\name" + "\" trailing words\n");
  GameTree::manifest(dir / "odd\\name", "7", "Odd", "OddGame");
  // A line over 64 KiB ends the file: the install folder after it is not read.
  GameTree::file(
      dir / "S/steamapps/appmanifest_1.acf",
      "\"appid\" \"1\"\n\"name\" \"" + std::string(70000, 'x') + "\"\n\"installdir\" \"X\"\n");
  // Malformed lines are skipped.
  GameTree::file(dir / "S/steamapps/appmanifest_2.acf",
                 "\"appid\"\"2\"\n\"installdir\" \"bad\n\"\" \"x\"\n\"appid\" \"3\"\n"
                 "\"installdir\" \"Three\"\n\"appid\" \"4\"\n");
  GameTree::file(dir / "S/steamapps/appmanifest_5.acf.bak",
                 "\"appid\" \"5\"\n\"installdir\" \"F\"\n");
  auto c = steamCandidates(registry);
  ASSERT_EQ(c.size(), 2u);
  // The line with id 2 has no blank between key and value and is skipped. Id 3 is the first
  // readable one, and the later 4 does not replace it.
  EXPECT_EQ(c[0].launch, "steam://rungameid/3");
  EXPECT_EQ(c[0].dir, dir / "S/steamapps/common/Three");
  EXPECT_EQ(c[1].dir, dir / "odd\\name/steamapps/common/OddGame");
}

TEST(Detect, FixtureTree) {
  GameTree t;
  auto registry = talvo::platform::hiveFileRegistry(t.hive, t.hive);
  FakeProcessList procs;
  // Two processes share this image name; the expected result takes the path of the one added
  // first, pid 900.
  procs.add(900, "StarRally.exe", t.dir / "elsewhere/StarRally.exe");
  procs.add(901, "StarRally.exe", t.dir / "later/StarRally.exe");
  procs.add(40, "Runner.EXE", t.dir / "run/Runner.EXE");
  DetectSources sources{procs, *registry, t.programData};
  // The entries probe different rules: " BLANK.exe" needs trimming and case folding, "Kart" is too
  // short to match Kart Legends, and an executable name with a folder in it, without .exe or empty
  // is not usable.
  std::vector<detectGame> games = {
      {"rr", "road racer 2", {"RoadRacer.exe"}},
      {"sr", "Star Rally", {"starrally.exe"}},
      {"kl", "Kart Legends", {"KartLegends.exe"}},
      {"ba", "Blank App", {" BLANK.exe"}},
      {"big", "Big Game", {"big.exe"}},
      {"ts", "Tank Squad", {"tank.exe"}},
      {"kart", "Kart", {"KartLegends.exe"}},
      {"bl", "Broken Long", {"long.exe"}},
      {"bad", "Road Racer 2", {"bin\\RoadRacer.exe", "RoadRacer", ""}},
      {"run", "Unknown Game", {"runner.exe"}},
      {"none", "Road Racer 2", {}},
  };
  auto r = detect(games, sources);
  ASSERT_EQ(r.size(), games.size());
  // Inside the lambda json::dump still means the outer json, because lookup of a name before ::
  // ignores variables.
  auto json = [&](size_t i) { return *json::dump(toJSON(r[i])); };
  // An uninstall entry names the same folder for this game, but Steam's candidate is the one
  // reported. Comparing the whole text also fixes the order of the fields.
  EXPECT_EQ(json(0), R"({"id":"rr","installed":true,"running":false,"exe":")" + t.roadRacerExe +
                         R"(","source":"steam","launchUrl":"steam://rungameid/570"})");
  // Running and installed: the running image, Steam's source and link.
  EXPECT_EQ(json(1), R"({"id":"sr","installed":true,"running":true,"exe":")" +
                         t.dir / "elsewhere/StarRally.exe" +
                         R"(","source":"steam","launchUrl":"steam://rungameid/8190"})");
  EXPECT_EQ(r[2].source, "epic");
  EXPECT_EQ(r[2].exe, t.kartExe);
  EXPECT_EQ(r[2].launchUrl,
            "com.epicgames.launcher://apps/ns1%3Aitem1%3AFig?action=launch&silent=true");
  // An empty launch link leaves launchUrl out of the JSON altogether.
  EXPECT_EQ(json(3), R"({"id":"ba","installed":true,"running":false,"exe":")" + t.blankExe +
                         R"(","source":"epic"})");
  EXPECT_EQ(json(4), R"({"id":"big","installed":false,"running":false})");
  EXPECT_EQ(r[5].source, "registry");
  EXPECT_EQ(r[5].exe, t.tankExe);
  EXPECT_EQ(r[5].launchUrl, "");
  EXPECT_FALSE(r[6].installed);  // Kart is not Kart Legends
  EXPECT_FALSE(r[7].installed);
  EXPECT_EQ(json(8), R"({"id":"bad","installed":false,"running":false})");
  // No source lists this game: the process alone makes it installed, with source "running" and no
  // link.
  EXPECT_EQ(json(9), R"({"id":"run","installed":true,"running":true,"exe":")" +
                         t.dir / "run/Runner.EXE" + R"(","source":"running"})");
  EXPECT_EQ(json(10), R"({"id":"none","installed":false,"running":false})");
  // Bytes of a path that are not UTF-8 come out as U+FFFD.
  EXPECT_NE(json(5).find("Data\xEF\xBF\xBD/TANK.exe"), std::string::npos) << json(5);
}

TEST(Detect, GathersCandidatesOnceAndOnlyWhenNeeded) {
  FakeProcessList procs;
  FakeRegistry registry;
  TempDir dir;
  registry.setValue(HiveRoot::LocalMachine,
                    "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\A", "DisplayName",
                    "Alpha Game");
  registry.setValue(HiveRoot::LocalMachine,
                    "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\A", "InstallLocation",
                    dir / "alpha");
  GameTree::file(dir / "alpha/alpha.exe", "");
  // The folder pd is not created, so Epic adds nothing; as a non-empty path it also keeps the
  // default folder out of the test.
  DetectSources sources{procs, registry, dir / "pd"};

  auto none = detect({{"a", "Alpha Game", {"alpha"}}, {"b", "Alpha Game", {}}}, sources);
  EXPECT_FALSE(none[0].installed);
  EXPECT_EQ(registry.faults.calls().size(), 0u) << "no usable name, nothing gathered";
  EXPECT_EQ(procs.faults.count("snapshot"), 0);

  // A process list that cannot be read counts as nothing running.
  procs.faults.failOn("snapshot", talvo::platform::Error::make(talvo::platform::Errc::System, "x"),
                      0);
  auto r =
      detect({{"a", "Alpha Game", {"alpha.exe"}}, {"b", "alpha game", {"ALPHA.EXE"}}}, sources);
  size_t gathered = registry.faults.calls().size();
  // The failed snapshot is counted too: the second game does not try again.
  EXPECT_EQ(procs.faults.count("snapshot"), 1) << "one look at the processes per run";
  EXPECT_EQ(registry.faults.count("subkeys"), 4);  // two roots, two keys, once
  auto one = detect({{"a", "Alpha Game", {"alpha.exe"}}}, sources);
  // The second run makes as many registry calls as the first, so nothing gathered is kept between
  // runs.
  EXPECT_EQ(registry.faults.calls().size(), 2 * gathered);
  for (const auto& x : r) {
    EXPECT_TRUE(x.installed);
    EXPECT_FALSE(x.running);
    EXPECT_EQ(x.source, "registry");
    EXPECT_EQ(x.exe, dir / "alpha/alpha.exe");
  }
  // An uninstall key that cannot be opened is passed over.
  registry.faults.clearFailures();
  registry.faults.failOn("value", talvo::platform::Error::make(talvo::platform::Errc::Denied, "x"),
                         0);
  EXPECT_FALSE(detect({{"a", "Alpha Game", {"alpha.exe"}}}, sources)[0].installed);
}

}  // namespace
}  // namespace tunnel
