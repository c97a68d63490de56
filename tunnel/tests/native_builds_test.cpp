// A game's native build matched by the catalogue's "X.exe", and the image
// of a Windows build run through wine read as the Windows program's path.
#include <gtest/gtest.h>

#include <filesystem>

#include "platform/process_list.h"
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
using testing::writeAll;

TEST(NativeBuilds, RunningGameMatchesTheNameWithoutItsEnding) {
  FakeProcessList procs;
  procs.add(30, "Strike2");
  procs.add(31, "bash", "", {"strike2"});
  procs.add(40, "strike2.sh");
  procs.add(41, "strike");
  procs.add(42, "strike2.exe.exe");
  procs.add(43, ".exe");
  auto ids = runningGame(processNames({"STRIKE2.exe "}), procs);
  ASSERT_TRUE(ids);
  EXPECT_EQ(*ids, (std::vector<pid_t>{30, 31}));
  // A name of the set without the ending stands for nothing more.
  EXPECT_TRUE(processNames({"strike2"}).empty());
  EXPECT_TRUE(runningGame(processNames({"exe"}), procs)->empty());
}

TEST(NativeBuilds, FindExeTakesAnExecutableWithoutTheEnding) {
  TempDir dir;
  auto make = [&](const std::string& rel, fs::perms perms) {
    std::string p = dir / rel;
    fs::create_directories(fs::path(p).parent_path());
    writeAll(p, "");
    fs::permissions(p, perms);
    return p;
  };
  const auto exec = fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read;
  const auto plain = fs::perms::owner_read | fs::perms::owner_write;
  make("a/bin/strike2", plain);                             // not executable: data of the same name
  fs::create_directories(dir / "a/bin/strike2.d/strike2");  // a folder of the name
  std::string native = make("a/game/bin/linuxsteamrt64/strike2", exec);
  EXPECT_EQ(findExe(dir / "a", {"strike2.exe"}), native);
  std::string windows = make("a/bin/Strike2.exe", plain);
  EXPECT_EQ(findExe(dir / "a", {"strike2.exe"}), windows);  // "bin" comes before "game"
  EXPECT_EQ(findExe(dir / "a", {"other.exe"}), std::nullopt);
  // A link to the build counts as the build.
  fs::create_directories(dir / "b");
  fs::create_symlink(native, dir / "b/strike2");
  EXPECT_EQ(findExe(dir / "b", {"strike2.exe"}), dir / "b/strike2");
}

// A folder laid out as /proc holding wine processes.
TEST(NativeBuilds, AWineProcessesImageIsItsWindowsProgram) {
  TempDir root;
  TempDir machine;
  const std::string prefix = machine / "Games/arena";
  fs::create_directories(prefix + "/dosdevices");
  fs::create_symlink("../drive_c", prefix + "/dosdevices/c:");
  fs::create_symlink(machine.path(), prefix + "/dosdevices/z:");
  const std::string arena = prefix + "/drive_c/Arena Games/Arena/Arena.exe";
  fs::create_directories(fs::path(arena).parent_path());
  writeAll(arena, "");
  const std::string onZ = machine / "Tools/tool.exe";
  fs::create_directories(machine / "Tools");
  writeAll(onZ, "");
  const std::string home = machine / "home";
  fs::create_directories(home + "/.wine/drive_c/Kart");
  writeAll(home + "/.wine/drive_c/Kart/Kart.exe", "");

  using namespace std::string_literals;
  auto proc = [&](int pid, const std::string& exe, const std::string& cmdline,
                  const std::string& environ) {
    addProc(root, pid, std::to_string(pid) + " (x) S 1 1", cmdline, exe, environ);
  };
  const std::string loader = "/opt/proton/files/bin/wine64-preloader";
  proc(10, loader, "C:\\Arena Games\\Arena\\Arena.exe\0"s,
       "HOME=/x\0WINEPREFIX="s + prefix + "\0"s);
  proc(11, loader, "wine64\0c:/arena games/ARENA/arena.EXE\0-x\0"s,
       "WINEPREFIX="s + prefix + "\0"s);
  proc(12, "/usr/bin/wine", "wine\0Z:\\Tools\\tool.exe\0"s, "WINEPREFIX="s + prefix + "\0"s);
  proc(13, loader, "C:\\Kart\\Kart.exe\0"s, "HOME="s + home + "\0"s);  // ~/.wine
  proc(14, loader, (arena + "\0"s), ""s);                              // a host path
  proc(20, loader, "C:\\Arena Games\\Gone.exe\0"s, "WINEPREFIX="s + prefix + "\0"s);
  proc(21, loader, "C:\\Kart\\Kart.exe\0"s, ""s);  // no prefix to read it in
  proc(22, loader, "explorer\0"s, ""s);
  proc(23, loader, "C:\\Kart\\Kart.exe\0"s, "WINEPREFIX=home/.wine\0"s);  // relative
  proc(30, "/usr/bin/bash", "bash\0C:\\Arena Games\\Arena\\Arena.exe\0"s, ""s);

  auto list = talvo::platform::procfsProcessList(root.path());
  struct Case {
    pid_t pid;
    std::string path;  // empty: NotFound
  } cases[] = {
      {10, arena},           {11, arena}, {12, onZ}, {13, home + "/.wine/drive_c/Kart/Kart.exe"},
      {14, arena},           {20, ""},    {21, ""},  {22, ""},
      {30, "/usr/bin/bash"},  // not a loader: its own image
  };
  // From the machine's folder the relative prefix would name a real one.
  const auto before = fs::current_path();
  fs::current_path(machine.path());
  for (const auto& c : cases) {
    auto got = list->executablePath(c.pid);
    if (c.path.empty()) {
      ASSERT_FALSE(got) << c.pid << ": " << *got;
      EXPECT_EQ(got.error().code, Errc::NotFound) << c.pid;
    } else {
      ASSERT_TRUE(got) << c.pid << ": " << got.error().text;
      EXPECT_EQ(*got, c.path) << c.pid;
    }
  }
  fs::current_path(before);
}

}  // namespace
}  // namespace tunnel
