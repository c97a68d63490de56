#include "platform/atomic_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "platform/testing/fake_file_system.h"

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
  static mode_t Mode(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(lstat(p.c_str(), &st), 0);
    return st.st_mode & 07777;
  }
  std::set<std::string> Names() const {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
    return out;
  }
};

TEST_F(AtomicFileTest, ReplacesTheFileWithExactlyTheModeAskedFor) {
  const fs::path file = dir / "session.json";
  const mode_t old_umask = umask(077);
  Error e = writeFileAtomically(file, "first", 0644);
  umask(old_umask);
  EXPECT_FALSE(e) << e.text;
  EXPECT_EQ(Read(file), "first");
  EXPECT_EQ(Mode(file), 0644u) << "the umask does not narrow it";

  fs::permissions(file, fs::perms::all);
  e = writeFileAtomically(file, std::string(100000, 'x'), 0600);
  EXPECT_FALSE(e) << e.text;
  EXPECT_EQ(Read(file), std::string(100000, 'x'));
  EXPECT_EQ(Mode(file), 0600u) << "a new file, not the old one rewritten";
  EXPECT_EQ(Names(), std::set<std::string>{"session.json"}) << "no temporary file stays";
}

TEST_F(AtomicFileTest, WhatLiesAtTheOldTemporaryNameIsNeverOpened) {
  const fs::path file = dir / "f";
  // A FIFO there once made the writer wait forever; a link there could
  // have been written through.
  ASSERT_EQ(mkfifo((dir / "f.tmp").c_str(), 0600), 0);
  std::ofstream(dir / "elsewhere") << "keep";
  fs::create_symlink(dir / "elsewhere", dir / "f.tmp-000000");
  Error e = writeFileAtomically(file, "new", 0600);
  EXPECT_FALSE(e) << e.text;
  EXPECT_EQ(Read(file), "new");
  EXPECT_TRUE(fs::is_fifo(dir / "f.tmp"));
  EXPECT_EQ(Read(dir / "elsewhere"), "keep");
  EXPECT_EQ(Names(), (std::set<std::string>{"elsewhere", "f", "f.tmp", "f.tmp-000000"}));
}

TEST_F(AtomicFileTest, ATargetThatIsNotARegularFileIsLeftAlone) {
  std::ofstream(dir / "elsewhere") << "keep";
  fs::create_symlink(dir / "elsewhere", dir / "link");
  ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
  fs::create_directory(dir / "folder");
  for (const char* name : {"link", "fifo", "folder"}) {
    SCOPED_TRACE(name);
    Error e = writeFileAtomically(dir / name, "x", 0600);
    EXPECT_EQ(e.code, Errc::Invalid);
    EXPECT_EQ(e.text, (dir / name).string() + " is not a regular file");
  }
  EXPECT_TRUE(fs::is_symlink(dir / "link"));
  EXPECT_EQ(Read(dir / "elsewhere"), "keep");
  EXPECT_TRUE(fs::is_fifo(dir / "fifo"));
  EXPECT_TRUE(fs::is_empty(dir / "folder"));
  EXPECT_EQ(Names(), (std::set<std::string>{"elsewhere", "fifo", "folder", "link"}));
}

TEST_F(AtomicFileTest, AMissingFolderIsNamedAndNothingIsMade) {
  Error e = writeFileAtomically(dir / "missing" / "f", "x", 0600);
  EXPECT_EQ(e.code, Errc::NotFound);
  EXPECT_EQ(e.text.rfind("create " + (dir / "missing" / "f.tmp").string() + ": ", 0), 0u) << e.text;
  EXPECT_FALSE(fs::exists(dir / "missing"));
}

TEST_F(AtomicFileTest, WritersAtTheSameTimeEachSucceedAndOneWholeFileWins) {
  const fs::path file = dir / "f";
  std::vector<std::string> contents;
  for (int i = 0; i < 12; ++i)
    contents.push_back(std::string(4096 + i, static_cast<char>('a' + i)));
  std::vector<Error> errors(contents.size());
  std::vector<std::thread> writers;
  for (size_t i = 0; i < contents.size(); ++i) {
    writers.emplace_back([&, i] { errors[i] = writeFileAtomically(file, contents[i], 0600); });
  }
  for (auto& t : writers) t.join();
  for (const Error& e : errors) EXPECT_FALSE(e) << e.text;
  const std::string now = Read(file);
  EXPECT_NE(std::find(contents.begin(), contents.end(), now), contents.end());
  EXPECT_EQ(Names(), std::set<std::string>{"f"});
}

// Each step failing in turn: the error comes back, the old file stays as it
// was, and no temporary file is left.
TEST(AtomicFileFaults, EachStepFailingLeavesTheOldFile) {
  for (const char* op : {"createTemp", "write", "sync", "close", "rename"}) {
    SCOPED_TRACE(op);
    testing::FakeFileSystem files;
    files.putFile("/d/f", "old", 0600);
    files.faults.failOn(op, Error::fromErrno(EIO, std::string("planted ") + op));
    Error e = writeFileAtomically("/d/f", "new", 0600, files);
    EXPECT_EQ(e.text, std::string("planted ") + op + ": " + std::strerror(EIO));
    ASSERT_TRUE(files.node("/d/f"));
    EXPECT_EQ(files.node("/d/f")->bytes, "old");
    EXPECT_EQ(files.paths(), (std::vector<std::string>{"/", "/d", "/d/f"}));
    EXPECT_EQ(files.faults.count("rename"), std::string(op) == "rename" ? 1 : 0);
  }
}

TEST(AtomicFileFaults, TheStepsInOrderAndAFolderFlushThatFailsAfterTheRename) {
  testing::FakeFileSystem files;
  files.putFile("/d/f", "old", 0644);
  files.faults.failOn("syncFolder", Error::fromErrno(EIO, "flush /d"));
  Error e = writeFileAtomically("/d/f", "new", 0600, files);
  EXPECT_FALSE(e) << "the file is in place; the flush of its folder is not the caller's";
  EXPECT_EQ(files.node("/d/f")->bytes, "new");
  EXPECT_EQ(files.node("/d/f")->mode, 0600u);
  EXPECT_EQ(files.faults.calls(),
            (std::vector<std::string>{"stat /d/f", "createTemp /d/f", "write /d/f.tmp-000001",
                                      "sync /d/f.tmp-000001", "close /d/f.tmp-000001",
                                      "rename /d/f.tmp-000001 /d/f", "syncFolder /d"}));
}

}  // namespace
}  // namespace talvo::platform
