/*
 * Checks how the Steam client's registry file is read and how gamePlaces finds Steam folders and
 * Wine prefixes under a home folder. registryVdf builds the registry text, and Home lays out a
 * throwaway home with folders, files and links and asks gamePlaces about it. The expected lists
 * are compared whole, so the order of the results and the absence of repeats are checked along
 * with the paths.
 */
#include "platform/game_places.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/testing/temp_dir.h"

namespace talvo::platform {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// registry.vdf as the Steam client writes it: tabs, quoted tokens, one
// brace a line.
std::string registryVdf(const std::string& steamPath) {
  // Both HKCU and HKLM hold a Software\Valve\Steam, with different values, so a lookup in the
  // wrong root shows. steamPath goes in without escaping, so it must not contain quotes or
  // backslashes.
  return "\"Registry\"\n{\n\t\"HKCU\"\n\t{\n\t\t\"Software\"\n\t\t{\n\t\t\t\"Valve\"\n\t\t\t{\n"
         "\t\t\t\t\"Steam\"\n\t\t\t\t{\n"
         "\t\t\t\t\t\"language\"\t\t\"english\"\n"
         "\t\t\t\t\t\"SteamPath\"\t\t\"" +
         steamPath +
         "\"\n"
         "\t\t\t\t\t\"SourceModInstallPath\"\t\t\"" +
         steamPath +
         "/steamapps/sourcemods\"\n"
         "\t\t\t\t\t\"AutoLoginUser\"\t\t\"gamer\"\n"
         "\t\t\t\t\t\"RunningAppID\"\t\t\"0\"\n"
         "\t\t\t\t\t\"Apps\"\n\t\t\t\t\t{\n\t\t\t\t\t\t\"570\"\n\t\t\t\t\t\t{\n"
         "\t\t\t\t\t\t\t\"Installed\"\t\t\"1\"\n\t\t\t\t\t\t\t\"name\"\t\t\"Road Racer\"\n"
         "\t\t\t\t\t\t}\n\t\t\t\t\t}\n"
         "\t\t\t\t}\n\t\t\t}\n\t\t}\n\t}\n"
         "\t\"HKLM\"\n\t{\n\t\t\"Software\"\n\t\t{\n\t\t\t\"Valve\"\n\t\t\t{\n"
         "\t\t\t\t\"Steam\"\n\t\t\t\t{\n\t\t\t\t\t\"SteamPID\"\t\t\"4242\"\n"
         "\t\t\t\t\t\"TempAppCmdLine\"\t\t\"\"\n\t\t\t\t}\n\t\t\t}\n\t\t}\n\t}\n}\n";
}

TEST(SteamRegistry, ReadsTheClientsTree) {
  auto reg = steamRegistryText(registryVdf("/home/u/Steam Custom"));
  EXPECT_EQ(reg->value(HiveRoot::CurrentUser, "Software\\Valve\\Steam", "SteamPath"),
            "/home/u/Steam Custom");
  // Key and value names are found whatever their case.
  EXPECT_EQ(reg->value(HiveRoot::CurrentUser, "software\\valve\\steam", "steampath"),
            "/home/u/Steam Custom");
  EXPECT_EQ(reg->value(HiveRoot::LocalMachine, "Software\\Valve\\Steam", "SteamPID"), "4242");
  EXPECT_EQ(reg->value(HiveRoot::LocalMachine, "Software\\Valve\\Steam", "SteamPath"),
            std::nullopt);
  // Only the names of the keys directly below are given, not the values inside them.
  EXPECT_EQ(reg->subkeys(HiveRoot::CurrentUser, "Software\\Valve\\Steam\\Apps"),
            std::vector<std::string>{"570"});

  // Comments, bare tokens, conditionals and escapes.
  auto other = steamRegistryText(
      "// written by hand\nRegistry { HKCU { Software { Valve { Steam {\n"
      "  SteamPath \"/a \\\"b\\\"\\\\c\" [$LINUX]\n  \"Empty\" \"\" // trailing\n"
      "} } } } }\n");
  EXPECT_EQ(other->value(HiveRoot::CurrentUser, "Software\\Valve\\Steam", "SteamPath"),
            "/a \"b\"\\c");
  // A value that is there but empty is told apart from a missing one, which gives nullopt.
  EXPECT_EQ(other->value(HiveRoot::CurrentUser, "Software\\Valve\\Steam", "Empty"), "");
}

TEST(SteamRegistry, AMalformedFileHasNoKeys) {
  const std::string good = registryVdf("/home/u/Steam");
  // Several of these still contain the whole SteamPath pair, such as the text cut at "SourceMod"
  // or the one with a brace too many at the end. A reader that kept what it had before the error
  // would answer with it; a malformed file has to give nothing at all.
  for (const std::string& bad :
       {good.substr(0, good.find("SourceMod")), good.substr(0, good.size() - 3),
        good.substr(0, good.find("/home/u/Steam") + 4), good + "}\n", good + "\"extra\"\n",
        std::string("\"Registry\" \"flat\" {"), std::string(100, '{')}) {
    auto reg = steamRegistryText(bad);
    EXPECT_EQ(reg->value(HiveRoot::CurrentUser, "Software\\Valve\\Steam", "SteamPath"),
              std::nullopt)
        << bad.substr(bad.size() > 40 ? bad.size() - 40 : 0);
  }
}

// A home folder for one test, with every `rel` taken from its root. `dir` has to stay ahead of
// `home`, which is initialised from it, and it removes the whole tree when the Home goes.
struct Home {
  TempDir dir{"talvo-home"};
  std::string home = dir.path().string();
  std::string at(const std::string& rel) const { return home + "/" + rel; }
  void folder(const std::string& rel) const { fs::create_directories(at(rel)); }
  void file(const std::string& rel, const std::string& text) const {
    fs::create_directories(fs::path(at(rel)).parent_path());
    std::ofstream(at(rel), std::ios::binary) << text;
  }
  // The target is stored as given and need not exist, which lets the tests make dangling links and
  // loops.
  void link(const std::string& target, const std::string& rel) const {
    fs::create_directories(fs::path(at(rel)).parent_path());
    fs::create_symlink(target, at(rel));
  }
  // The system.reg file is what makes a folder a prefix here; the tests make folders without one
  // to see them left out.
  void prefix(const std::string& rel) const {
    file(rel + "/system.reg", "WINE REGISTRY Version 2\n");
  }
  std::unique_ptr<GamePlaces> places(std::string winePrefix = "") const {
    return gamePlaces({home, std::move(winePrefix), "", ""});
  }
};

TEST(GamePlaces, SteamFoldersOfTheNativeAndTheFlatpakClient) {
  Home h;
  h.folder(".local/share/Steam/steamapps");
  h.folder(".steam/debian-installation/steamapps");
  // Both links lead to the first native folder, which must still be listed only once.
  h.link(h.at(".local/share/Steam"), ".steam/steam");
  h.link(h.at(".local/share/Steam"), ".steam/root");
  // Flathub's client writes its link as its sandbox sees the home: the
  // same text as the native folder's, which is a folder of its own here.
  const std::string app = std::string(kFlatpakSteam);
  h.folder(app + "/.local/share/Steam/steamapps");
  // Followed as written, this link would end in the native client's folder; the second install
  // must list the one under the app's own folder instead.
  h.link(h.at(".local/share/Steam"), app + "/.steam/steam");
  h.file(app + "/.steam/registry.vdf", registryVdf(h.at(".local/share/Steam")));

  auto installs = h.places()->steamInstalls();
  ASSERT_EQ(installs.size(), 2u);
  EXPECT_EQ(installs[0].folders, (std::vector<std::string>{h.at(".local/share/Steam"),
                                                           h.at(".steam/debian-installation")}));
  EXPECT_EQ(installs[0].onHost(h.at("x")), h.at("x"));
  EXPECT_EQ(installs[1].folders, std::vector<std::string>{h.at(app + "/.local/share/Steam")});
  auto path =
      installs[1].registry->value(HiveRoot::CurrentUser, "Software\\Valve\\Steam", "SteamPath");
  ASSERT_TRUE(path);
  // The registry names the path as the sandbox sees it. The same relative path exists under the
  // app's folder, so onHost gives that one.
  EXPECT_EQ(installs[1].onHost(*path), h.at(app + "/.local/share/Steam"));
  // A path outside the sandbox's home, or one with no folder of the
  // sandbox's behind it (a folder the sandbox was given), stays as it is.
  EXPECT_EQ(installs[1].onHost("/mnt/games/SteamLibrary"), "/mnt/games/SteamLibrary");
  EXPECT_EQ(installs[1].onHost(h.at("Shared/Library")), h.at("Shared/Library"));
  // This path begins with the same characters as the home but is a sibling of it, so comparing
  // text without minding the separator would take it for a path inside.
  EXPECT_EQ(installs[1].onHost(h.home + "x"), h.home + "x");
}

TEST(GamePlaces, LinkLoopsAndMissingFoldersArePassedOver) {
  Home h;
  // These two links point at each other, the next one at nothing, and the ones under Games and at
  // .wine at themselves. None leads to a folder, and the search must come to an end all the same.
  h.link(h.at(".steam/root"), ".steam/steam");
  h.link(h.at(".steam/steam"), ".steam/root");
  h.link(h.at("nowhere"), ".steam/debian-installation");
  h.file(".steam/registry.vdf", "\"Registry\"\n{\n\t\"HKCU\"\n\t{\n");  // cut short
  h.link(h.at("Games/loop"), "Games/loop");
  h.link(h.at(".wine"), ".wine");
  auto places = h.places();
  auto installs = places->steamInstalls();
  // Both installs are listed even when nothing is found for them; the first has no folders, and a
  // registry that is there but empty.
  ASSERT_EQ(installs.size(), 2u);
  EXPECT_TRUE(installs[0].folders.empty());
  EXPECT_TRUE(installs[0].registry->subkeys(HiveRoot::CurrentUser, "Software").empty());
  EXPECT_TRUE(places->winePrefixes({h.at("nowhere")}).empty());
}

TEST(GamePlaces, PrefixesInOrderEachOnce) {
  Home h;
  h.prefix(".wine");
  h.prefix("Games/league-of-legends");
  h.folder("Games/not-a-prefix/stuff");
  h.file("Games/a-file", "");
  h.prefix("Lutris Games/battlenet");
  h.file(".config/lutris/system.yml", "system:\n  game_path: '" + h.at("Lutris Games") + "'\n");
  h.prefix("Elsewhere/epic");
  // No other entry leads to Elsewhere, so this prefix can only be found through the game's own
  // file.
  h.file(".config/lutris/games/epic-games-store-1702811234.yml",
         "game:\n  exe: drive_c/Program Files (x86)/Epic Games/Launcher.exe\n  prefix: " +
             h.at("Elsewhere/epic") + "\ngame_slug: epic-games-store\nwine:\n  version: lutris\n");
  h.prefix(".local/share/bottles/bottles/Gaming");
  h.prefix("Library/steamapps/compatdata/1091500/pfx");
  h.prefix("Library/steamapps/compatdata/620/pfx");
  h.folder("Library/steamapps/compatdata/0/pfx");    // not a prefix
  h.prefix("Library/steamapps/compatdata/tmp/pfx");  // not an app id
  // .wine is given as the prefix and also lies at the usual place, yet is expected once. The
  // missing library adds nothing.
  auto got = h.places(h.at(".wine"))->winePrefixes({h.at("Library"), h.at("missing")});
  // The given prefix comes first, then the folder named in system.yml, Games, the single game's
  // prefix, bottles, and last the Steam libraries. 1091500 stands before 620 because the app ids
  // are in order as text, not as numbers.
  EXPECT_EQ(got, (std::vector<std::string>{h.at(".wine"), h.at("Lutris Games/battlenet"),
                                           h.at("Games/league-of-legends"), h.at("Elsewhere/epic"),
                                           h.at(".local/share/bottles/bottles/Gaming"),
                                           h.at("Library/steamapps/compatdata/1091500/pfx"),
                                           h.at("Library/steamapps/compatdata/620/pfx")}));
}

TEST(GamePlaces, TheNumberOfPrefixesIsBounded) {
  Home h;
  // Five more than the limit, so the result is exactly the limit only if the search stops there.
  for (size_t i = 0; i < kMaxWinePrefixes + 5; ++i) h.prefix("Games/g" + std::to_string(i));
  EXPECT_EQ(h.places()->winePrefixes({}).size(), kMaxWinePrefixes);
}

}  // namespace
}  // namespace talvo::platform
