/*
 * Checks how a Wine prefix is read from the host, without running Wine. wineRegistryText() parses
 * registry text and keeps only what lies under the keys asked for; wineRegistry() does the same
 * for a prefix's system.reg and user.reg, as the machine and the user hive. winePathOnHost() turns
 * a Windows path, such as an InstallLocation found there, into a host path through the prefix's
 * drive links. The sample text serves both registry readers, and the Prefix struct builds the
 * folders on disk.
 */
#include "platform/wine_prefix.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/testing/temp_dir.h"

namespace talvo::platform {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// The folders under which programs register, for 64-bit and for 32-bit ones. Readers get both, and
// a key outside them is dropped while parsing.
const std::vector<std::string> kUninstall = {
    "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall",
    "Software\\Wow6432Node\\Microsoft\\Windows\\CurrentVersion\\Uninstall"};
const std::string kKey = "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall";
const std::string kWowKey = "Software\\Wow6432Node\\Microsoft\\Windows\\CurrentVersion\\Uninstall";

// system.reg as wine writes it: its header, the root comment, the
// architecture, then each key with the time of its last change.
const std::string kSystemReg =
    "WINE REGISTRY Version 2\n"
    ";; All keys relative to \\\\Machine\n"
    "\n"
    "#arch=win64\n"
    "\n"
    "[Software\\\\Microsoft\\\\Windows\\\\CurrentVersion\\\\Uninstall\\\\{4C0E1F52-TANK}] "
    "1702811234\n"
    "#time=1da30c2e8b1f5a0\n"
    "\"DisplayIcon\"=\"C:\\\\Program Files (x86)\\\\Tank Squad\\\\tank.exe\"\n"
    "\"DisplayName\"=\"Tank Squad\"\n"
    "\"EstimatedSize\"=dword:0004b000\n"
    "\"InstallLocation\"=\"C:\\\\Program Files (x86)\\\\Tank Squad\\\\\"\n"
    "\"Publisher\"=\"Tank \\\"Co\\\"\\tLtd\"\n"
    "\"UninstallString\"=str(2):\"\\\"%ProgramFiles%\\\\Tank\\\\uninst.exe\\\"\"\n"
    "\"Notes\"=str(7):\"a\\0b\\0\"\n"
    "\n"
    "[Software\\\\Wow6432Node\\\\Microsoft\\\\Windows\\\\CurrentVersion\\\\Uninstall\\\\"
    "\\x0646\\x0628\\x0631\\x062f] 1702811299\n"
    "#time=1da30c2e8b1f5a1\n"
    "@=\"the default\"\n"
    "\"DisplayName\"=\"\\x0646\\x0628\\x0631\\x062f \\x2f\\x00410\"\n"
    "\"Wide\"=hex(2):4b,00,61,00,72,00,74,00,20,00,\\\n"
    "  3d,d8,97,de,00,00\n"
    "\"Blob\"=hex:01,02,03\n"
    "\"Octal\"=\"\\101\\1012\"\n"
    "\"Raw\"=\"caf\xc3\xa9\"\n"
    "\n"
    "[Software\\\\Wine\\\\Drives] 1702811200\n"
    "\"c:\"=\"hd\"\n";

// The sample is escaped twice, once for C++ and once for the registry file: four backslashes in
// the source are two in the file and one in the value.
TEST(WineRegistry, ReadsTheFileAsWineWritesIt) {
  auto reg = wineRegistryText(kSystemReg, kUninstall);
  auto v = [&](const std::string& key, const std::string& name) {
    return reg->value(HiveRoot::LocalMachine, key, name);
  };
  const std::string tank = kKey + "\\{4C0E1F52-TANK}";
  // The list is exact, so the key under Wow6432Node must not show up here.
  EXPECT_EQ(reg->subkeys(HiveRoot::LocalMachine, kKey),
            std::vector<std::string>{"{4C0E1F52-TANK}"});
  EXPECT_EQ(v(tank, "displayname"), "Tank Squad");  // names compare without case
  EXPECT_EQ(v(tank, "InstallLocation"), "C:\\Program Files (x86)\\Tank Squad\\");
  EXPECT_EQ(v(tank, "Publisher"), "Tank \"Co\"\tLtd");
  // str(2) is a string with variables in it; it is returned as stored, with %ProgramFiles% not
  // expanded.
  EXPECT_EQ(v(tank, "UninstallString"), "\"%ProgramFiles%\\Tank\\uninst.exe\"");
  // A value of another type gives the same answer as one that is missing, so a caller cannot tell
  // them apart.
  EXPECT_EQ(v(tank, "EstimatedSize"), std::nullopt);  // not a string
  EXPECT_EQ(v(tank, "Notes"), std::nullopt);          // a list of strings
  EXPECT_EQ(v(tank, "Missing"), std::nullopt);

  // Names written as UTF-16 units come out as UTF-8; \x takes at most four
  // digits, so "\x00410" is "A" followed by "0".
  const std::string persian = "\xd9\x86\xd8\xa8\xd8\xb1\xd8\xaf";
  auto wow = reg->subkeys(HiveRoot::LocalMachine, kWowKey);
  ASSERT_EQ(wow, std::vector<std::string>{persian});
  const std::string riot = kWowKey + "\\" + persian;
  // The file has a space, then \x2f, which ends after two digits at the next backslash and gives
  // "/", then \x0041 for "A" and a plain "0".
  EXPECT_EQ(v(riot, "DisplayName"), persian + " /A0");
  // The empty name asks for the key's default value, written as @= in the file.
  EXPECT_EQ(v(riot, ""), "the default");
  // The bytes are UTF-16, low byte first: 4b,00 is "K", and 3d,d8,97,de is the pair D83D DE97,
  // which makes U+1F697. The two zero bytes at the end close the string and are not part of it.
  EXPECT_EQ(v(riot, "Wide"), "Kart \xf0\x9f\x9a\x97");  // a surrogate pair over a continued line
  EXPECT_EQ(v(riot, "Blob"), std::nullopt);
  // An octal escape takes at most three digits: \101 is "A", and \1012 is "A" followed by "2".
  EXPECT_EQ(v(riot, "Octal"), "AA2");
  EXPECT_EQ(v(riot, "Raw"), "caf\xc3\xa9");
  // Keys outside those asked for are not kept.
  EXPECT_EQ(reg->value(HiveRoot::LocalMachine, "Software\\Wine\\Drives", "c:"), std::nullopt);
}

// Bad text never fails the parse as a whole. Without the right first line nothing is read; after
// it, a bad line costs only itself, or, if it should have opened a key, the values below it too.
TEST(WineRegistry, BadInputIsPassedOver) {
  struct Case {
    const char* what;
    // The header line is 24 characters with its line end, so substr(24) removes just that. The cut
    // case keeps 30 characters from the start of "InstallLocation", which ends the text at
    // C:\\Program, inside the open quotes.
    std::string text;
    std::vector<std::string> subkeys;
  } cases[] = {
      {"no header", kSystemReg.substr(kSystemReg.find('\n') + 1), {}},
      {"another header", "Windows Registry Editor Version 5.00\n" + kSystemReg.substr(24), {}},
      {"cut short inside a value",
       kSystemReg.substr(0, kSystemReg.find("\"InstallLocation\"") + 30),
       {"{4C0E1F52-TANK}"}},
      {"CRLF line ends",
       [] {
         std::string s;
         for (char c : kSystemReg) s += c == '\n' ? std::string("\r\n") : std::string(1, c);
         return s;
       }(),
       {"{4C0E1F52-TANK}"}},
      {"broken lines among good ones",
       "WINE REGISTRY Version 2\n[Software\\\\Microsoft\\\\Windows\\\\CurrentVersion\\\\Uninstall"
       "\\\\Good] 1\n\"DisplayName\"=\"Good\"\n\"Bad=\"x\"\nnonsense\n\"Half\"=\"open\n"
       "\"X\"=unknown:1\n[Software\\\\Microsoft\\\\Windows\\\\CurrentVersion\\\\Uninstall"
       "\\\\Unclosed 1\n\"DisplayName\"=\"Lost\"\n",
       {"Good"}},
      {"empty", "", {}},
  };
  for (const auto& c : cases) {
    auto reg = wineRegistryText(c.text, kUninstall);
    EXPECT_EQ(reg->subkeys(HiveRoot::LocalMachine, kKey), c.subkeys) << c.what;
  }
  // Picked by position: 4 is the case with broken lines and 2 the one cut short, so a case added
  // before them shifts both numbers.
  auto broken = wineRegistryText(cases[4].text, kUninstall);
  // The key line without its closing bracket is followed by a DisplayName of "Lost". That value
  // must not land in the key read before it.
  EXPECT_EQ(broken->value(HiveRoot::LocalMachine, kKey + "\\Good", "DisplayName"), "Good");
  EXPECT_EQ(broken->value(HiveRoot::LocalMachine, kKey + "\\Good", "Half"), std::nullopt);
  auto cut = wineRegistryText(cases[2].text, kUninstall);
  EXPECT_EQ(cut->value(HiveRoot::LocalMachine, kKey + "\\{4C0E1F52-TANK}", "DisplayName"),
            "Tank Squad");
  // The value whose quotes never close is dropped and not returned in part.
  EXPECT_EQ(cut->value(HiveRoot::LocalMachine, kKey + "\\{4C0E1F52-TANK}", "InstallLocation"),
            std::nullopt);
}

// A small prefix on disk, with c: and z: linked the way Wine does it. root is computed from dir,
// so dir has to stay declared before it.
struct Prefix {
  TempDir dir{"talvo-wine"};
  std::string root = (dir.path() / "pfx").string();
  Prefix() {
    fs::create_directories(root + "/drive_c/Riot Games/VALORANT/live");
    fs::create_directories(root + "/dosdevices");
    // A relative target is resolved from the folder that holds the link, so this leads to
    // root/drive_c.
    fs::create_symlink("../drive_c", root + "/dosdevices/c:");
    fs::create_symlink("/", root + "/dosdevices/z:");
  }
};

TEST(WinePath, DrivesAndCase) {
  Prefix p;
  fs::create_directories(p.dir.path() / "games/D Drive/Kart");
  // A drive may lead out of the prefix; the expected path is then the link's target, not a path
  // through dosdevices.
  fs::create_symlink(p.dir.path() / "games/D Drive", p.root + "/dosdevices/d:");
  fs::create_symlink(p.root + "/dosdevices/e:", p.root + "/dosdevices/e:.tmp");
  fs::rename(p.root + "/dosdevices/e:.tmp", p.root + "/dosdevices/e:");  // e: -> itself
  // Names found on disk take the spelling they have there, so LIVE becomes live; names not found,
  // like etc, stay as given. Dots are worked out on the text before the disk is consulted, so x/..
  // goes away though x does not exist, and .. cannot climb above the drive's root. A drive without
  // a link, a path relative to a drive or folder, and a network share have no host path.
  struct Case {
    std::string windows;
    std::optional<std::string> host;
  } cases[] = {
      {"C:\\Riot Games\\VALORANT\\live", p.root + "/drive_c/Riot Games/VALORANT/live"},
      {"c:\\riot games\\valorant\\LIVE\\", p.root + "/drive_c/Riot Games/VALORANT/live"},
      {"C:/Riot Games/./x/../VALORANT", p.root + "/drive_c/Riot Games/VALORANT"},
      {"C:\\..\\..\\etc", p.root + "/drive_c/etc"},
      {"Z:\\usr\\bin", "/usr/bin"},
      {"\\\\?\\Z:\\usr", "/usr"},
      {"D:\\kart", (p.dir.path() / "games/D Drive/Kart").string()},
      {"E:\\x", p.root + "/dosdevices/e:/x"},  // a loop is left to the reader to refuse
      {"Q:\\x", std::nullopt},
      {"C:relative", std::nullopt},
      {"\\\\server\\share", std::nullopt},
      {"relative\\path", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(winePathOnHost(p.root, c.windows), c.host) << c.windows;

  // Without a dosdevices link, C: is the prefix's drive_c.
  fs::remove(p.root + "/dosdevices/c:");
  EXPECT_EQ(winePathOnHost(p.root, "C:\\Riot Games"), p.root + "/drive_c/Riot Games");
  // Still a prefix without its c: link and without registry files.
  EXPECT_TRUE(isWinePrefix(p.root));
  EXPECT_FALSE(isWinePrefix(p.root + "/dosdevices"));
  EXPECT_FALSE(isWinePrefix(p.root + "/missing"));
}

TEST(WineRegistry, ReadsBothFilesOfAPrefix) {
  Prefix p;
  // The unnamed stream is closed at the end of the statement, so the text is on disk before
  // wineRegistry() reads it.
  std::ofstream(p.root + "/system.reg") << kSystemReg;
  std::ofstream(p.root + "/user.reg")
      << "WINE REGISTRY Version 2\n;; All keys relative to \\\\User\\\\S-1-5-21-0-0-0-1000\n\n"
         "#arch=win64\n\n"
         "[Software\\\\Microsoft\\\\Windows\\\\CurrentVersion\\\\Uninstall\\\\Riot Game "
         "valorant.live] 1702811300\n#time=1da30c2e8b1f5a2\n"
         "\"DisplayName\"=\"VALORANT\"\n"
         "\"InstallLocation\"=\"C:\\\\Riot Games\\\\VALORANT\\\\live\"\n";
  // Both files contain the same Uninstall key; the two exact lists below show that each hive keeps
  // its own subkeys.
  auto reg = wineRegistry(p.root, kUninstall);
  EXPECT_EQ(reg->subkeys(HiveRoot::LocalMachine, kKey),
            std::vector<std::string>{"{4C0E1F52-TANK}"});
  EXPECT_EQ(reg->subkeys(HiveRoot::CurrentUser, kKey),
            std::vector<std::string>{"Riot Game valorant.live"});
  EXPECT_EQ(reg->value(HiveRoot::CurrentUser, kKey + "\\Riot Game valorant.live", "DisplayName"),
            "VALORANT");
  // A prefix that is not there gives an empty registry and not a null one, so callers can query it
  // without a check.
  auto none = wineRegistry(p.root + "/missing", kUninstall);
  EXPECT_TRUE(none->subkeys(HiveRoot::LocalMachine, kKey).empty());
}

}  // namespace
}  // namespace talvo::platform
