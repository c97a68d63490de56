// The /proc reader and the process matching that the session's game watch
// and detection share.
#include "platform/process_list.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "platform/spawn.h"
#include "platform/testing/fake_process_list.h"
#include "proc_dir.h"
#include "test_dir.h"
#include "tunnel/detect.h"

namespace tunnel {
namespace {

namespace fs = std::filesystem;
using talvo::platform::Errc;
using talvo::platform::testing::FakeProcessList;
using testing::addProc;
using testing::TempDir;

TEST(ProcessNames, KeepsOnlyPlainExecutableNames) {
  NameSet names = processNames({"Game.EXE ", " launcher.exe", "bin\\game.exe", "bin/game.exe",
                                "c:game.exe", "game", "", "   ", std::string(125, 'a') + ".exe",
                                std::string(124, 'b') + ".exe", "LAUNCHER.exe"});
  EXPECT_EQ(names, (NameSet{"game.exe", "launcher.exe", std::string(124, 'b') + ".exe"}));
  EXPECT_TRUE(processNames({}).empty());
}

TEST(RunningGame, MatchesNamesAndAliasesWithoutCaseAscending) {
  FakeProcessList procs;
  procs.add(300, "Game.exe");
  procs.add(12, "wine64-preloader", "/usr/lib/wine/wine64-preloader", {"GAME.EXE"});
  procs.add(7, "bash");
  procs.add(55, "game.exe.bak");
  auto ids = runningGame({"game.exe"}, procs);
  ASSERT_TRUE(ids) << ids.error().text;
  EXPECT_EQ(*ids, (std::vector<pid_t>{12, 300}));
  EXPECT_EQ(processPath(12, procs), "/usr/lib/wine/wine64-preloader");
  EXPECT_EQ(processPath(300, procs), "");  // no readable image

  procs.faults.failOn("snapshot", talvo::platform::Error::make(Errc::System, "open /proc: EMFILE"));
  auto failed = runningGame({"game.exe"}, procs);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text, "open /proc: EMFILE");
}

// A folder laid out as /proc: what the reader makes of each kind of entry.
TEST(ProcfsReader, NamesAndWindowsAliases) {
  TempDir root;
  using namespace std::string_literals;
  addProc(root, 10, "10 (Game.EXE) S 1 10", "/opt/games/Kart/Game.EXE\0-fast\0"s,
          "/opt/games/Kart/Game.EXE");
  // Another user's process: no readable image, the kernel's name stands.
  addProc(root, 20, "20 (my game (x).exe) R 10 20", ""s, "");
  // A program run through the compatibility layer: its image is the
  // loader, its command line names the Windows executable.
  addProc(root, 30, "30 (Kart.exe) S 1 30", "C:\\Games\\Kart\\Kart.exe\0"s,
          "/usr/lib/wine/wine64-preloader");
  addProc(root, 40, "40 (wine64) S 1 40", "/usr/bin/wine64\0Z:\\home\\u\\Race.EXE\0--full\0"s,
          "/usr/bin/wine64");
  addProc(root, 50, "50 (old) S 1 50", "old\0"s, "/opt/old (deleted)");
  // Exited, not yet reaped by its parent (a zombie), or being taken away:
  // no longer running, whatever its name.
  addProc(root, 70, "70 (Game.EXE) Z 10 70", ""s, "");
  addProc(root, 71, "71 (a) (Game.EXE) X 10 71", ""s, "");
  fs::create_directory(root / "self");
  fs::create_directory(root / "60");  // ended while being read: no stat

  auto list = talvo::platform::procfsProcessList(root.path());
  auto snap = list->snapshot();
  ASSERT_TRUE(snap) << snap.error().text;
  std::map<pid_t, talvo::platform::ProcessEntry> byPid;
  for (auto& e : *snap) byPid[e.pid] = e;
  ASSERT_EQ(byPid.size(), 5u);
  EXPECT_EQ(byPid[10].name, "Game.EXE");
  EXPECT_EQ(byPid[10].ppid, 1);
  EXPECT_TRUE(byPid[10].aliases.empty());
  EXPECT_EQ(byPid[20].name, "my game (x).exe");
  EXPECT_EQ(byPid[20].ppid, 10);
  EXPECT_EQ(byPid[30].name, "wine64-preloader");
  EXPECT_EQ(byPid[30].aliases, (std::vector<std::string>{"Kart.exe"}));
  EXPECT_EQ(byPid[40].aliases, (std::vector<std::string>{"Race.EXE"}));
  EXPECT_EQ(byPid[50].name, "old");

  auto path = list->executablePath(50);
  ASSERT_TRUE(path);
  EXPECT_EQ(*path, "/opt/old");
  EXPECT_EQ(list->executablePath(99).error().code, Errc::NotFound);

  auto ids = runningGame(processNames({"kart.exe", "race.exe", "game.exe"}), *list);
  ASSERT_TRUE(ids);
  EXPECT_EQ(*ids, (std::vector<pid_t>{10, 30, 40}));

  auto missing = talvo::platform::procfsProcessList(root / "nothing")->snapshot();
  EXPECT_FALSE(missing);
}

TEST(ProcfsReader, FindsARealRunningProcess) {
  TempDir dir;
  std::string exe = dir / "Game Folder/Game.exe";
  fs::create_directories(dir / "Game Folder");
  fs::copy_file("/bin/sleep", exe);
  auto started = talvo::platform::spawn({exe, "30"});
  ASSERT_TRUE(started.ok()) << started.error().text;
  pid_t pid = started->pid;

  auto ids = runningGame({"game.exe"}, talvo::platform::systemProcessList());
  std::string path = processPath(pid, talvo::platform::systemProcessList());
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);

  ASSERT_TRUE(ids) << ids.error().text;
  EXPECT_NE(std::find(ids->begin(), ids->end(), pid), ids->end());
  EXPECT_EQ(path, exe);
}

}  // namespace
}  // namespace tunnel
