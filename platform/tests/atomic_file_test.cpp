/*
 * Checks writeFileAtomically on a real file system: the content and exact mode it leaves, what it
 * does with something already at the temporary's name, and what its errors say. Every test works
 * in a folder that SetUp makes and TearDown removes, and looks at the result through Read and
 * Mode, not through the function's own answer. An Error that converts to false means success.
 */
#include "platform/atomic_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace talvo::platform {
namespace {

namespace fs = std::filesystem;

struct AtomicFileTest : ::testing::Test {
  fs::path dir;
  void SetUp() override {
    std::string tmpl = "/tmp/talvo-atomic-" + std::to_string(getpid()) + "-XXXXXX";
    dir = mkdtemp(tmpl.data());
  }
  void TearDown() override { fs::remove_all(dir); }
  static std::string Read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // Uses lstat, so a link at p would show its own mode and not its target's. The mask drops the
  // file type and keeps the permission, set-id and sticky bits.
  static mode_t Mode(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(lstat(p.c_str(), &st), 0);
    return st.st_mode & 07777;
  }
};

TEST_F(AtomicFileTest, ReplacesTheFileWithExactlyTheModeAskedFor) {
  const fs::path file = dir / "session.json";
  // Under this umask a plain open asking for 0644 would end as 0600. The umask belongs to the
  // whole process, so it is put back before anything is checked.
  const mode_t old_umask = umask(077);
  Error error = writeFileAtomically(file, "first", 0644);
  umask(old_umask);
  EXPECT_FALSE(error) << error.text;
  EXPECT_EQ(Read(file), "first");
  EXPECT_EQ(Mode(file), 0644u) << "the umask does not narrow it";

  fs::permissions(file, fs::perms::all);
  error = writeFileAtomically(file, std::string(100000, 'x'), 0600);
  EXPECT_FALSE(error) << error.text;
  EXPECT_EQ(Read(file), std::string(100000, 'x'));
  EXPECT_EQ(Mode(file), 0600u) << "a new file, not the old one rewritten";
  EXPECT_FALSE(fs::exists(dir / "session.json.tmp"));
}

TEST_F(AtomicFileTest, ALeftoverTemporaryIsOverwrittenAndALinkThereRefused) {
  const fs::path file = dir / "f";
  std::ofstream(dir / "f.tmp") << "half a file from a crash";
  fs::permissions(dir / "f.tmp", fs::perms::all);
  Error error = writeFileAtomically(file, "new", 0600);
  EXPECT_FALSE(error) << error.text;
  EXPECT_EQ(Read(file), "new");
  EXPECT_EQ(Mode(file), 0600u);

  const fs::path elsewhere = dir / "elsewhere";
  std::ofstream(elsewhere) << "keep";
  // create_symlink throws when the name is taken, so this step also needs the write above to have
  // left no f.tmp.
  fs::create_symlink(elsewhere, dir / "f.tmp");
  error = writeFileAtomically(file, "newer", 0600);
  EXPECT_EQ(error.sys, ELOOP);
  EXPECT_EQ(error.text.rfind((dir / "f.tmp").string() + ": ", 0), 0u) << error.text;
  EXPECT_EQ(Read(file), "new") << "the file stays as it was";
  EXPECT_EQ(Read(elsewhere), "keep") << "nothing is written through the link";
}

TEST_F(AtomicFileTest, FailuresSayWhichFileAndLeaveNothingBehind) {
  struct Case {
    const char* what;
    fs::path target;
    std::string error_names;
  };
  fs::create_directory(dir / "folder");
  const Case cases[] = {
      {"a folder where the file should be", dir / "folder", (dir / "folder").string()},
      {"a missing folder", dir / "missing" / "f", (dir / "missing" / "f.tmp").string()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Error error = writeFileAtomically(c.target, "x", 0600);
    EXPECT_TRUE(error);
    EXPECT_NE(error.sys, 0);
    EXPECT_EQ(error.text.rfind(c.error_names + ": ", 0), 0u) << error.text;
    // concat appends to the last name: "folder" becomes "folder.tmp" beside it, where the /
    // operator would look inside the folder.
    EXPECT_FALSE(fs::exists(fs::path(c.target).concat(".tmp")));
  }
  EXPECT_TRUE(fs::is_empty(dir / "folder"));
  EXPECT_FALSE(fs::exists(dir / "missing"));
}

}  // namespace
}  // namespace talvo::platform
