#include "tunnel/log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <regex>
#include <thread>

#include "test_dir.h"

namespace tunnel {
namespace {

using testing::TempDir;

const std::regex kLine(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3} [^\n]*)");

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    out.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

TEST(Log, LineFormat) {
  TempDir dir;
  std::string path = dir / "tunnel.log";
  {
    LogFunc logf = openLog(path, geteuid());
    ASSERT_TRUE(logf.enabled());
    logf("talvo-tunnel %s (%s) starting, parent=%d", "0.2.0", "engine 1", 42u);
    logf("session up: game=%s processes=%v", "cs2",
         std::vector<std::string>{"a.exe", "b\nforged 2026-01-01"});
  }
  auto l = lines(testing::readAll(path));
  ASSERT_EQ(l.size(), 2u);
  for (const auto& line : l) EXPECT_TRUE(std::regex_match(line, kLine)) << line;
  EXPECT_EQ(l[0].substr(24), "talvo-tunnel 0.2.0 (engine 1) starting, parent=42");
  EXPECT_EQ(l[1].substr(24), "session up: game=cs2 processes=[a.exe b\\nforged 2026-01-01]");
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

// The local time of t as the log writes it, milliseconds cut.
std::string stamp(std::chrono::system_clock::time_point t) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  time_t secs = static_cast<time_t>(ms / 1000);
  tm local{};
  localtime_r(&secs, &local);
  char buf[32];
  strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &local);
  char out[48];
  std::snprintf(out, sizeof out, "%s.%03d", buf, static_cast<int>(ms % 1000));
  return out;
}

TEST(Log, TimestampIsLocalTimeWithMilliseconds) {
  // Run in a zone far from UTC, so that a UTC stamp cannot pass for local.
  const char* oldTz = std::getenv("TZ");
  std::string saved = oldTz ? oldTz : "";
  setenv("TZ", "Asia/Tehran", 1);
  tzset();
  auto before = std::chrono::system_clock::now();
  std::string line = logLine("x");
  auto after = std::chrono::system_clock::now();
  std::string low = stamp(before), high = stamp(after);
  if (oldTz) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
  ASSERT_EQ(line.size(), 23u + 3u) << line;
  std::string got = line.substr(0, 23);
  // The fixed-width form sorts as time does.
  EXPECT_LE(low, got);
  EXPECT_LE(got, high);
  EXPECT_EQ(line.substr(23), " x\n");
}

TEST(Log, CapDropsLaterLines) {
  TempDir dir;
  std::string path = dir / "tunnel.log";
  std::string big(1000, 'x');
  {
    LogFunc logf = openLog(path, geteuid());
    for (int i = 0; i < 1100; ++i) logf("%d %s", i, big);
  }
  auto size = std::filesystem::file_size(path);
  size_t lineLen = logLine("1049 " + big).size();
  EXPECT_GT(size, kLogCap);
  EXPECT_LE(size, kLogCap + lineLen);
  auto l = lines(testing::readAll(path));
  EXPECT_LT(l.size(), 1100u);
  EXPECT_TRUE(std::regex_match(l.back(), kLine));
}

TEST(Log, ReplacesAnOldFile) {
  TempDir dir;
  std::string path = dir / "tunnel.log";
  testing::writeAll(path, "old run\n");
  openLog(path, geteuid())("new run");
  auto l = lines(testing::readAll(path));
  ASSERT_EQ(l.size(), 1u);
  EXPECT_EQ(l[0].substr(24), "new run");
}

TEST(Log, RefusesLinksAndRelativePaths) {
  TempDir dir;
  testing::writeAll(dir / "target", "keep");
  std::filesystem::create_symlink(dir / "target", dir / "tunnel.log");
  std::filesystem::create_directory(dir / "real");
  std::filesystem::create_directory_symlink(dir / "real", dir / "linked");

  EXPECT_FALSE(openLog(dir / "tunnel.log", geteuid()).enabled());
  EXPECT_FALSE(openLog(dir / "linked/tunnel.log", geteuid()).enabled());
  EXPECT_FALSE(openLog("", geteuid()).enabled());
  EXPECT_FALSE(openLog("relative/tunnel.log", geteuid()).enabled());
  EXPECT_FALSE(openLog(dir / "missing/tunnel.log", geteuid()).enabled());
  openLog(dir / "tunnel.log", geteuid())("must not appear");
  EXPECT_EQ(testing::readAll(dir / "target"), "keep");
  EXPECT_TRUE(std::filesystem::is_symlink(dir / "tunnel.log"));
  EXPECT_FALSE(std::filesystem::exists(dir / "real/tunnel.log"));
  // The no-op logger accepts calls and does nothing.
  LogFunc none;
  none("nothing %s", "here");
}

// A link in any folder of the path, not only the last, is refused: the file
// below it (somebody else's) is neither deleted nor written.
TEST(Log, RefusesALinkedFolderAnywhereOnThePath) {
  TempDir dir;
  std::filesystem::create_directories(dir / "theirs/sub");
  testing::writeAll(dir / "theirs/sub/file", "theirs");
  std::filesystem::create_directories(dir / "u");
  std::filesystem::create_directory_symlink(dir / "theirs", dir / "u/link");
  for (const std::string& path : {dir / "u/link/sub/file", dir / "u/link/sub/new",
                                  dir / "u/link/../link/sub/file", dir / "u/../u/link/sub/file"}) {
    SCOPED_TRACE(path);
    LogFunc logf = openLog(path, geteuid());
    EXPECT_FALSE(logf.enabled());
    logf("must not appear");
  }
  EXPECT_EQ(testing::readAll(dir / "theirs/sub/file"), "theirs");
  EXPECT_FALSE(std::filesystem::exists(dir / "theirs/sub/new"));
  // The same folders reached without a link are fine, "." and "//" too.
  EXPECT_TRUE(openLog(dir / "u/./log", geteuid()).enabled());
  EXPECT_TRUE(openLog(dir / "u//log2", geteuid()).enabled());
}

// The service writes as root, so only in a folder of the user it serves,
// with nothing but root's and that user's folders above it: an old file in
// any other folder is neither deleted nor written. Folders of other owners
// need root to make; without it only the first two cases run.
TEST(Log, OnlyInAFolderOfTheUserItServes) {
  const uid_t me = geteuid(), user = me + 1000, third = me + 2000;
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, uid_t>> folders;  // made in order, with their owners
    uid_t serves;
    bool written;
  } cases[] = {
      {"the user's folder", {{"a", me}}, me, true},
      {"a folder of someone else", {{"a", me}}, user, false},
      {"the user's folder below root's", {{"a", 0}, {"a/b", user}}, user, true},
      {"the user's folders all the way", {{"a", user}, {"a/b", user}}, user, true},
      {"the user's folder below a third user's", {{"a", third}, {"a/b", user}}, user, false},
      {"a third user's folder below the user's", {{"a", user}, {"a/b", third}}, user, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bool needsRoot = false;
    for (const auto& [f, owner] : c.folders) needsRoot = needsRoot || owner != me;
    if (needsRoot && me != 0) continue;
    TempDir dir;
    for (const auto& [f, owner] : c.folders) {
      ASSERT_TRUE(std::filesystem::create_directory(dir / f));
      if (owner != me) {
        ASSERT_EQ(chown((dir / f).c_str(), owner, static_cast<gid_t>(-1)), 0);
      }
    }
    const std::string path = dir / (c.folders.back().first + "/tunnel.log");
    testing::writeAll(path, "old\n");
    struct stat before {};
    ASSERT_EQ(stat(path.c_str(), &before), 0);
    LogFunc logf = openLog(path, c.serves);
    EXPECT_EQ(logf.enabled(), c.written);
    logf("new run");
    const std::string text = testing::readAll(path);
    if (c.written) {
      EXPECT_NE(text.find(" new run\n"), std::string::npos) << text;
      // The user's own file, as if they had written it; root made it.
      struct stat st {};
      ASSERT_EQ(stat(path.c_str(), &st), 0);
      EXPECT_EQ(st.st_uid, c.serves);
      EXPECT_EQ(st.st_mode & 07777, 0644u);
    } else {
      EXPECT_EQ(text, "old\n");
      struct stat after {};
      ASSERT_EQ(stat(path.c_str(), &after), 0);
      EXPECT_EQ(after.st_ino, before.st_ino);
    }
  }
}

TEST(Log, LeavesAnythingButARegularFileInPlace) {
  // A service run as root with --log /dev/null must not take the device
  // away: only an old log file is ever replaced. (Shown on a pipe and a
  // folder of the test's own, never on the machine's devices.)
  TempDir dir;
  ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
  std::filesystem::create_directory(dir / "folder");
  for (const char* name : {"fifo", "folder"}) {
    EXPECT_FALSE(openLog(dir / name, geteuid()).enabled()) << name;
  }
  EXPECT_TRUE(std::filesystem::is_fifo(dir / "fifo"));
  EXPECT_TRUE(std::filesystem::is_directory(dir / "folder"));
}

TEST(Log, ConcurrentLinesNeverInterleave) {
  TempDir dir;
  std::string path = dir / "tunnel.log";
  {
    LogFunc logf = openLog(path, geteuid());
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < 500; ++i)
          logf("thread %d line %d %s", t, i, std::string(100, static_cast<char>('a' + t)));
      });
    }
    for (auto& th : threads) th.join();
  }
  const std::regex whole(
      R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3} thread (\d) line \d+ ([a-d])\2{99})");
  auto l = lines(testing::readAll(path));
  EXPECT_EQ(l.size(), 2000u);
  for (const auto& line : l) ASSERT_TRUE(std::regex_match(line, whole)) << line;
}

}  // namespace
}  // namespace tunnel
