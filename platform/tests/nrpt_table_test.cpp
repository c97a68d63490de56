/*
 * Checks that a rule table is written with fixed permissions, reads back equal, and is searched
 * correctly by host name. The file tests share a fixture that gives each a fresh temporary folder,
 * while the lookup test works on a table in memory. Writing returns an Error that is true on
 * failure; reading returns a result whose ok() is checked before value() is used.
 */
#include "platform/nrpt_table.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace talvo::platform {
namespace {

class TableFile : public ::testing::Test {
 protected:
  TableFile() {
    // mkdtemp writes the final name over the X's, so this must be a writable array.
    char tmpl[] = "/tmp/nrpt-test-XXXXXX";
    dir = mkdtemp(tmpl);
    path = (dir / "nrpt.json").string();
  }
  ~TableFile() override { std::filesystem::remove_all(dir); }
  std::filesystem::path dir;
  std::string path;
};

// The folder and the file get exactly their modes whatever the umask
// (pkexec keeps the caller's), and a folder that is a link is refused.
TEST_F(TableFile, TheFolderAndTheFileGetTheirModesWhateverTheUmask) {
  namespace fs = std::filesystem;
  const NrptTable t{{{"{1}", {".a.test"}, {"10.1.2.3"}, "talvo"}}, 0};
  struct Case {
    const char* what;
    mode_t umask;
    mode_t folderBefore;  // 0: no folder yet
  };
  const Case cases[] = {
      {"no folder, umask 000", 0, 0},
      {"no folder, umask 077", 077, 0},
      {"a folder anyone may write to", 0, 0777},
      {"a folder only its owner may enter", 022, 0700},
  };
  for (const auto& c : cases) {
    const fs::path folder = dir / "table";
    fs::remove_all(folder);
    if (c.folderBefore) {
      fs::create_directory(folder);
      // Set separately because create_directory is subject to the umask, which could turn 0777
      // into 0755 and void the case.
      fs::permissions(folder, fs::perms(c.folderBefore));
    }
    // The old mask goes back before the first assertion, since a failing ASSERT leaves the test at
    // once and would leak the mask into later tests.
    const mode_t old = ::umask(c.umask);
    const Error e = writeNrptTable((folder / "nrpt.json").string(), t);
    ::umask(old);
    ASSERT_FALSE(e) << c.what << ": " << e.text;
    EXPECT_EQ(fs::symlink_status(folder).permissions() & fs::perms::all, fs::perms(0755)) << c.what;
    EXPECT_EQ(fs::symlink_status(folder / "nrpt.json").permissions() & fs::perms::all,
              fs::perms(0644))
        << c.what;
  }
  fs::create_directory(dir / "real");
  fs::create_directory_symlink(dir / "real", dir / "linked");
  // A true Error means the write was refused; the next check shows that nothing went through the
  // link either.
  EXPECT_TRUE(writeNrptTable((dir / "linked" / "nrpt.json").string(), t));
  EXPECT_FALSE(fs::exists(dir / "real" / "nrpt.json"));
}

TEST_F(TableFile, MissingIsEmptyAndWhatIsWrittenReadsBack) {
  auto empty = readNrptTable(path);
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty.value(), NrptTable{});

  const NrptTable t{{{"{1}", {".a.test", "a.test"}, {"10.1.2.3"}, "talvo"},
                     {"{2}", {"b.test"}, {"10.0.0.1", "10.0.0.2"}, "other"}},
                    4};
  ASSERT_FALSE(writeNrptTable(path, t));
  auto back = readNrptTable(path);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back.value(), t);
  EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::all,
            std::filesystem::perms(0644));

  // The temporary stream closes at the end of the statement, so the text is on disk before the
  // read. It is valid JSON, yet must give an error and not the empty table of a missing file.
  std::ofstream(path) << R"({"rules":[{"name":"x"}]})";
  EXPECT_FALSE(readNrptTable(path).ok());
}

TEST(NrptRuleFor, DottedNamespacesCoverNamesUnderTheZone) {
  const NrptTable t{{{"{1}", {".games.test"}, {"10.0.0.1"}, "a"},
                     {"{2}", {"Games.Test", "other.test"}, {"10.0.0.2"}, "b"}},
                    0};
  // "games.test" lacks the leading dot of ".games.test", so it falls to {2}, matched without
  // regard to case. "xgames.test" shares only the letters, and "a.other.test" fails because an
  // undotted namespace matches the exact name alone.
  const std::pair<const char*, const char*> cases[] = {
      {"eu.games.test", "{1}"}, {"EU.GAMES.TEST.", "{1}"}, {"games.test", "{2}"},
      {"other.test", "{2}"},    {"xgames.test", nullptr},  {"a.other.test", nullptr},
  };
  for (const auto& [host, rule] : cases) {
    const auto found = nrptRuleFor(t, host);
    if (!rule) {
      EXPECT_FALSE(found.has_value()) << host;
    } else {
      ASSERT_TRUE(found.has_value()) << host;
      EXPECT_EQ(found->name, rule) << host;
    }
  }
}

}  // namespace
}  // namespace talvo::platform
