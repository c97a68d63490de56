/*
 * Builds a whole fixture tree in its constructor, so that a test just declares a GameTree and
 * passes its paths on. The good entries stand beside spoiled ones, most with a real executable
 * behind them, so that a missing result shows the entry was refused and not that the file was
 * absent. The two static helpers also serve tests that lay out a tree of their own.
 */
#pragma once

// A machine's installed games as fixture files: a Steam root with a second
// library and app manifests, Epic Games launcher manifests under a
// ProgramData folder, and a hive file with Steam's key and uninstall keys.

#include <filesystem>
#include <string>

#include "test_dir.h"

namespace tunnel::testing {

class GameTree {
 public:
  // Has to stay the first member: the paths below are initialized from it, and members are
  // initialized in the order of their declaration.
  TempDir dir;
  std::string steam = dir / "Steam";
  std::string library2 = dir / "Library Two";
  std::string programData = dir / "ProgramData";
  std::string hive = dir / "hive.json";

  // Where the games' executables are.
  std::string roadRacerExe = steam + "/steamapps/common/RoadRacer/bin/x64/RoadRacer.EXE";
  std::string starRallyExe = library2 + "/steamapps/common/StarRally/StarRally.exe";
  std::string kartExe = dir / "Epic Games/KartLegends/Binaries/Win64/KartLegends.exe";
  std::string blankExe = dir / "Epic Games/Blank/Blank.exe";
  // The byte 0xFF cannot occur in UTF-8, so this path tests how such names get into JSON.
  std::string tankExe = dir / "Tank Squad/Data\xff/TANK.exe";

  GameTree() {
    // Varies the form on purpose: the second library has an upper-case "PATH", CRLF line ends and
    // a trailing "/./", and the first one is the Steam root itself.
    file(steam + "/steamapps/libraryfolders.vdf",
         "\"libraryfolders\"\n{\n\t\"0\"\n\t{\n\t\t\"path\"\t\t\"" + steam +
             "\"\n\t}\n\t\"1\"\r\n\t{\r\n\t\t\"PATH\"\t\t\"" + library2 +
             "/./\"\r\n\t\t\"label\"\t\t\"\"\r\n\t}\n}\n");
    manifest(steam, "570", "Road-Racer 2", "RoadRacer");
    file(roadRacerExe, "");
    manifest(library2, "8190", "Star Rally Deluxe", "StarRally");
    file(starRallyExe, "");
    // An app id of 11 digits and an install folder with a slash give no
    // candidate, although their files are there.
    manifest(library2, "12345678901", "Broken Long", "Long");
    file(library2 + "/steamapps/common/Long/long.exe", "");
    manifest(library2, "98", "Slashy", "a/b");
    file(library2 + "/steamapps/common/a/b/slashy.exe", "");

    std::string manifests = programData + "/Epic/EpicGamesLauncher/Data/Manifests";
    file(manifests + "/a.item",
         R"({"DisplayName":"Kart Legends","installlocation":")" + dir / "Epic Games/KartLegends" +
             R"(","AppName":"Fig","CatalogNamespace":"ns1","CatalogItemId":"item1","Other":[1]})");
    file(kartExe, "");
    // The padding alone is 1 << 20 = 1,048,576 bytes, so the whole manifest is a little over 1
    // MiB.
    file(manifests + "/b.item", R"({"DisplayName":"Big Game","InstallLocation":")" +
                                    dir / "Epic Games/Big" + R"(","Pad":")" +
                                    std::string(1 << 20, ' ') + "\"}");
    file(dir / "Epic Games/Big/big.exe", "");
    file(manifests + "/c.item", R"({"DisplayName":"Nowhere","AppName":"n"})");
    file(manifests + "/d.item",
         R"({"DisplayName":"Blank App","InstallLocation":")" + dir / "Epic Games/Blank" +
             R"(","AppName":"has blank","CatalogNamespace":"ns","CatalogItemId":"i"})");
    file(blankExe, "");
    // A complete manifest but for its extension, which is not .item.
    file(manifests + "/e.txt", R"({"DisplayName":"Not A Manifest","InstallLocation":"/"})");

    // Keys appear both nested and as one path with backslashes, in mixed case, and both forms have
    // to be found. The Tank Squad location carries quotes and blanks inside its value, and
    // SteamPath ends in "/.".
    file(hive, R"({
  "HKEY_CURRENT_USER": {"Software\\Valve\\Steam": {"SteamPath": ")" +
                   steam + R"(/."}},
  "HKEY_LOCAL_MACHINE": {
    "SOFTWARE": {"Microsoft": {"Windows": {"CurrentVersion": {"Uninstall": {
      "{6F1E-TANK}": {"DisplayName": "Tank Squad", "InstallLocation": "\" )" +
                   dir / "Tank Squad" + R"( \""},
      "NoLocation": {"DisplayName": "Road Racer 2"},
      "Number": {"DisplayName": "Tank Squad", "InstallLocation": 5}
    }}}}},
    "software\\wow6432node\\microsoft\\windows\\currentversion\\uninstall\\RR": {
      "displayname": "Road Racer 2", "installlocation": ")" +
                   steam + R"(/steamapps/common/RoadRacer"
    }
  }
})");
    file(tankExe, "");
  }

  static void file(const std::string& path, const std::string& data) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    writeAll(path, data);
  }

  // Values go in as they are, without escaping, so a quote or backslash would change the file's
  // meaning. The nested second "name" is there to show that the first one counts.
  static void manifest(const std::string& library, const std::string& appid,
                       const std::string& name, const std::string& installdir) {
    file(library + "/steamapps/appmanifest_" + appid + ".acf",
         "\"AppState\"\n{\n\t\"appid\"\t\t\"" + appid + "\"\n\t\"name\"\t\t\"" + name +
             "\"\n\t\"installdir\"\t\t\"" + installdir +
             "\"\n\t\"UserConfig\"\n\t{\n\t\t\"name\"\t\t\"Second Name\"\n\t}\n}\n");
  }
};

}  // namespace tunnel::testing
