/*
 * Checks a registry reader that takes its keys from JSON files: each test writes files into its
 * own temporary directory, opens them with hiveFileRegistry and queries by root, key path and
 * value name. One test walks through lookups in a fixed document. The other keeps a single
 * registry object while the files beneath it are replaced, broken or removed, so write returns the
 * path that later writes reuse.
 */
#include "platform/hive.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace talvo::platform {
namespace {

namespace fs = std::filesystem;

struct HiveTest : ::testing::Test {
  fs::path dir;
  HiveTest() {
    // mkdtemp fills in the trailing X characters in place, so it needs a writable buffer.
    std::string tmpl =
        (fs::temp_directory_path() / ("talvo-hive-" + std::to_string(getpid()) + "-XXXXXX"))
            .string();
    dir = mkdtemp(tmpl.data());
  }
  ~HiveTest() override { fs::remove_all(dir); }
  std::string write(const std::string& name, const std::string& text) {
    // The temporary stream closes at the end of this statement, so the text is on disk before the
    // path is returned.
    std::ofstream(dir / name, std::ios::trunc) << text;
    return (dir / name).string();
  }
};

TEST_F(HiveTest, TheDocumentedFormat) {
  // In the raw string two backslashes are one to JSON, so the Uninstall key has a doubled and a
  // trailing separator.
  std::string hive = write("hive.json", R"({
    "hkey_local_machine": {
      "SOFTWARE\\Valve\\Steam": {"InstallPath": "/opt/Steam", "Size": 5, "Flag": true},
      "Software": {"Valve": {"Steam": {"Extra": "x"}, "Other": {}}},
      "SOFTWARE\\\\Uninstall\\": {"A": {"DisplayName": "Alpha"}, "b": {}},
      "Key": {"Name\\With\\Backslash": "v", "Twice": "first", "TWICE": "second"}
    },
    "HKEY_CURRENT_USER": {"Software\\Valve\\Steam": {"SteamPath": "/home/u/Steam"}},
    "HKEY_CLASSES_ROOT": {"X": {"Y": "z"}}
  })");
  auto reg = hiveFileRegistry(hive, hive);
  const auto LM = HiveRoot::LocalMachine;
  // A backslash path and nested objects are one key, found in any case.
  EXPECT_EQ(reg->value(LM, "software\\VALVE\\steam", "installpath"), "/opt/Steam");
  // Extra comes from the nested spelling, InstallPath from the backslash one.
  EXPECT_EQ(reg->value(LM, "SOFTWARE\\Valve\\Steam", "Extra"), "x");
  // Values of another type read as missing.
  EXPECT_EQ(reg->value(LM, "SOFTWARE\\Valve\\Steam", "Size"), std::nullopt);
  EXPECT_EQ(reg->value(LM, "SOFTWARE\\Valve\\Steam", "Flag"), std::nullopt);
  EXPECT_EQ(reg->value(LM, "SOFTWARE\\Valve\\Missing", "InstallPath"), std::nullopt);
  // Steam is written twice but listed once, and the names come back sorted.
  EXPECT_EQ(reg->subkeys(LM, "Software\\Valve"), (std::vector<std::string>{"Other", "Steam"}));
  EXPECT_EQ(reg->subkeys(LM, "\\SOFTWARE\\Uninstall\\"), (std::vector<std::string>{"A", "b"}));
  EXPECT_EQ(reg->value(LM, "SOFTWARE\\Uninstall\\a", "DisplayName"), "Alpha");
  EXPECT_EQ(reg->value(LM, "Key", "Name\\With\\Backslash"), "v");
  // The names differ only in case, so the later one wins.
  EXPECT_EQ(reg->value(LM, "Key", "twice"), "second");
  EXPECT_TRUE(reg->subkeys(LM, "Nothing").empty());
  // Each root from its own member.
  EXPECT_EQ(reg->value(HiveRoot::CurrentUser, "Software\\Valve\\Steam", "SteamPath"),
            "/home/u/Steam");
  EXPECT_EQ(reg->value(HiveRoot::CurrentUser, "SOFTWARE\\Valve\\Steam", "InstallPath"),
            std::nullopt);
}

TEST_F(HiveTest, SeparateFilesBrokenFilesAndRewrites) {
  std::string machine = write("machine.json", R"({"HKEY_LOCAL_MACHINE": {"K": {"V": "m"}},
                                                  "HKEY_CURRENT_USER": {"K": {"V": "not read"}}})");
  std::string user = write("user.json", "{ not json");
  auto reg = hiveFileRegistry(machine, user);
  EXPECT_EQ(reg->value(HiveRoot::LocalMachine, "K", "V"), "m");
  EXPECT_EQ(reg->value(HiveRoot::CurrentUser, "K", "V"), std::nullopt);

  // The same registry object is asked again, so an answer kept from the broken file would show.
  write("user.json", R"({"HKEY_CURRENT_USER": {"K": {"V": "u"}}})");
  EXPECT_EQ(reg->value(HiveRoot::CurrentUser, "K", "V"), "u") << "read again after a change";
  fs::remove(dir / "user.json");
  EXPECT_EQ(reg->value(HiveRoot::CurrentUser, "K", "V"), std::nullopt);
  write("user.json", "[1, 2]");
  EXPECT_TRUE(reg->subkeys(HiveRoot::CurrentUser, "").empty());

  // Larger than the limit: no keys at all.
  std::string big = R"({"HKEY_LOCAL_MACHINE": {"K": {"V": "m", "Pad": ")" +
                    std::string(kMaxHiveFile, ' ') + "\"}}}";
  // The padding alone reaches the limit; the rest is valid JSON.
  write("machine.json", big);
  EXPECT_EQ(reg->value(HiveRoot::LocalMachine, "K", "V"), std::nullopt);
}

}  // namespace
}  // namespace talvo::platform
