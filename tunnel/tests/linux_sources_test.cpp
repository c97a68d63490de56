// A Linux gamer's machine as the launchers leave it (Valve's Steam with a
// second library, Flathub's Steam, Proton and Lutris prefixes, an Epic
// Games launcher inside a prefix, native builds), read by the real
// `talvo-tunnel detect` run as an ordinary user with no hive file.

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>

#include "test_dir.h"

namespace tunnel {
namespace {

namespace fs = std::filesystem;
using testing::readAll;
using testing::TempDir;
using testing::writeAll;

// Who the programs run as: the test's own user, or, when the test runs as
// root, a uid that no user of this machine has.
uid_t ordinaryUser() {
  if (geteuid() != 0) return geteuid();
  uid_t u = 62000 + static_cast<uid_t>(getpid() % 3000);
  while (getpwuid(u) != nullptr) ++u;
  return u;
}

// Why another user could not reach path (every folder on the way must let
// others through), or empty.
std::string closedToOthers(const fs::path& path) {
  if (geteuid() != 0) return "";
  for (fs::path p = fs::absolute(path); !p.empty(); p = p.parent_path()) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0 || (st.st_mode & S_IXOTH) == 0)
      return p.string() + " lets no other user through";
    if (p == p.root_path()) break;
  }
  return "";
}

void becomeUser(uid_t uid) {
  if (geteuid() != 0) return;
  if (setgroups(0, nullptr) != 0 || setgid(uid) != 0 || setuid(uid) != 0) _exit(126);
}

std::vector<char*> cStrings(const std::vector<std::string>& v) {
  std::vector<char*> out;
  for (const auto& s : v) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

// Starts a program as the user with exactly env; its output is discarded,
// its input is the read end of a pipe whose write end *input keeps open.
pid_t startAs(uid_t uid, const std::vector<std::string>& argv, const std::vector<std::string>& env,
              int* input) {
  int fds[2];
  if (pipe(fds) != 0) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    becomeUser(uid);
    int null = open("/dev/null", O_RDWR);
    dup2(fds[0], 0);
    dup2(null, 1);
    dup2(null, 2);
    close(fds[1]);
    auto a = cStrings(argv);
    auto e = cStrings(env);
    execve(a[0], a.data(), e.data());
    _exit(127);
  }
  close(fds[0]);
  *input = fds[1];
  return pid;
}

struct Outcome {
  std::string out, err;
  int code = -1;
};

Outcome detectAs(uid_t uid, const std::string& home, const std::string& games,
                 std::vector<std::string> env = {}) {
  TempDir io;
  fs::permissions(io.path(), fs::perms::all);
  writeAll(io / "in", games);
  pid_t pid = fork();
  if (pid == 0) {
    int in = open((io / "in").c_str(), O_RDONLY);
    int out = open((io / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    int err = open((io / "err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    becomeUser(uid);
    alarm(60);
    env.push_back("HOME=" + home);
    env.push_back("PATH=/usr/bin:/bin");
    // A sanitizer build reports as the test run asks.
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"}) {
      if (const char* value = std::getenv(name)) env.push_back(std::string(name) + "=" + value);
    }
    std::vector<std::string> argv = {TALVO_TUNNEL_BIN, "detect"};
    auto a = cStrings(argv);
    auto e = cStrings(env);
    execve(a[0], a.data(), e.data());
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  Outcome r;
  r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  r.out = readAll(io / "out");
  r.err = readAll(io / "err");
  return r;
}

// A machine's files; every folder readable by others (the ordinary user
// reads them, as a user reads the files of the packages of the machine).
class GamerMachine {
 public:
  TempDir dir;
  std::string home = dir / "home/gamer";
  std::string valve = home + "/.local/share/Steam";
  std::string library2 = dir / "mnt/games/SteamLibrary";
  std::string flatpak = home + "/.var/app/com.valvesoftware.Steam";
  std::string flatpakSteam = flatpak + "/.local/share/Steam";
  std::string lutris = home + "/Games/arena-tactics";
  std::string epicPrefix = home + "/Games/epic-games-store";
  std::string proton = library2 + "/steamapps/compatdata/1091500/pfx";

  // Where the executables are.
  std::string strikeNative =
      valve + "/steamapps/common/Star Strike 2/game/bin/linuxsteamrt64/strike2";
  std::string neonExe = library2 + "/steamapps/common/Neon Runner/bin/x64/NeonRunner.exe";
  std::string pilotsExe = flatpakSteam + "/steamapps/common/SkyPilots/SkyPilots.exe";
  std::string hexExe = proton + "/drive_c/Program Files/Hex Saga/HexSaga.exe";
  std::string arenaExe = lutris + "/drive_c/Arena Games/Arena Tactics/live/ArenaTactics.exe";
  std::string kingdomsExe =
      lutris + "/drive_c/Program Files (x86)/Battle Kingdoms/x64/Kingdoms.exe";
  std::string kartExe =
      epicPrefix + "/drive_c/Program Files/Epic Games/KartLegends/Binaries/Win64/KartLegends.exe";
  std::string customExe = home + "/Steam Custom/steamapps/common/Custom Quest/customquest.exe";

  // With heavy, the prefix of 100,000 files too.
  explicit GamerMachine(bool heavy = false) {
    ::umask(022);
    fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::group_read |
                                    fs::perms::group_exec | fs::perms::others_read |
                                    fs::perms::others_exec);
    steam();
    flathub();
    prefixes();
    passedOver(heavy);
  }

  static void file(const std::string& path, const std::string& text = "") {
    fs::create_directories(fs::path(path).parent_path());
    writeAll(path, text);
  }
  static void link(const std::string& target, const std::string& at) {
    fs::create_directories(fs::path(at).parent_path());
    fs::create_symlink(target, at);
  }
  static void program(const std::string& from, const std::string& at) {
    fs::create_directories(fs::path(at).parent_path());
    fs::copy_file(from, at, fs::copy_options::overwrite_existing);
    fs::permissions(at, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec);
  }

  // An app manifest as the client writes it.
  static void manifest(const std::string& library, const std::string& appid,
                       const std::string& name, const std::string& installdir) {
    file(library + "/steamapps/appmanifest_" + appid + ".acf",
         "\"AppState\"\n{\n\t\"appid\"\t\t\"" + appid +
             "\"\n\t\"universe\"\t\t\"1\"\n\t\"LauncherPath\"\t\t\"/usr/lib/steam/steam\"\n"
             "\t\"name\"\t\t\"" +
             name + "\"\n\t\"StateFlags\"\t\t\"4\"\n\t\"installdir\"\t\t\"" + installdir +
             "\"\n\t\"LastUpdated\"\t\t\"1702811234\"\n\t\"SizeOnDisk\"\t\t\"35000000000\"\n"
             "\t\"InstalledDepots\"\n\t{\n\t\t\"" +
             appid +
             "1\"\n\t\t{\n\t\t\t\"manifest\"\t\t\"7243719839220981421\"\n"
             "\t\t\t\"size\"\t\t\"35000000000\"\n\t\t}\n\t}\n"
             "\t\"UserConfig\"\n\t{\n\t\t\"language\"\t\t\"english\"\n\t}\n}\n");
  }

  static std::string libraryFolders(const std::vector<std::string>& paths) {
    std::string s = "\"libraryfolders\"\n{\n";
    for (size_t i = 0; i < paths.size(); ++i) {
      s += "\t\"" + std::to_string(i) + "\"\n\t{\n\t\t\"path\"\t\t\"" + paths[i] +
           "\"\n\t\t\"label\"\t\t\"\"\n\t\t\"contentid\"\t\t\"74180345225371450" +
           std::to_string(i) +
           "\"\n\t\t\"totalsize\"\t\t\"0\"\n\t\t\"apps\"\n\t\t{\n\t\t\t\"730\"\t\t\"35000000000\"\n"
           "\t\t}\n\t}\n";
    }
    return s + "}\n";
  }

  // Valve's package: the folder under ~/.local/share, the links in
  // ~/.steam, and a second library on another disk.
  void steam() {
    manifest(valve, "730", "Star Strike 2", "Star Strike 2");
    program("/bin/sleep", strikeNative);
    file(valve + "/steamapps/common/Star Strike 2/game/bin/linuxsteamrt64/libclient.so");
    file(valve + "/steamapps/libraryfolders.vdf", libraryFolders({valve, library2}));
    link(valve, home + "/.steam/steam");
    link(valve, home + "/.steam/root");
    manifest(library2, "1091500", "Neon Runner", "Neon Runner");
    file(neonExe);
  }

  // Flathub's client writes its paths as its sandbox sees the home.
  void flathub() {
    manifest(flatpakSteam, "620", "Sky Pilots", "SkyPilots");
    file(pilotsExe);
    file(flatpakSteam + "/steamapps/libraryfolders.vdf", libraryFolders({valve}));
    link(valve, flatpak + "/.steam/steam");
  }

  static void drives(const std::string& prefix) {
    link("../drive_c", prefix + "/dosdevices/c:");
    link("/", prefix + "/dosdevices/z:");
  }

  static std::string reg(const std::string& root, const std::string& body) {
    return "WINE REGISTRY Version 2\n;; All keys relative to " + root + "\n\n#arch=win64\n\n" +
           body;
  }

  static std::string uninstallKey(const std::string& key, const std::string& name,
                                  const std::string& location) {
    return "[Software\\\\Microsoft\\\\Windows\\\\CurrentVersion\\\\Uninstall\\\\" + key +
           "] 1702811234\n#time=1da30c2e8b1f5a0\n\"DisplayName\"=\"" + name +
           "\"\n\"EstimatedSize\"=dword:0004b000\n\"InstallLocation\"=\"" + location +
           "\"\n\"UninstallString\"=str(2):\"\\\"" + location + "\\\\uninstall.exe\\\"\"\n\n";
  }

  void prefixes() {
    // Lutris: a client that writes its uninstall key under the user's root,
    // and an installer that writes it under the machine's.
    drives(lutris);
    file(lutris + "/user.reg", reg("\\\\User\\\\S-1-5-21-0-0-0-1000",
                                   uninstallKey("Arena Client arena.live", "Arena Tactics",
                                                "C:\\\\Arena Games\\\\Arena Tactics\\\\live")));
    file(lutris + "/system.reg",
         reg("\\\\Machine", uninstallKey("{6F1E2D3C-KINGDOMS}", "Battle Kingdoms",
                                         "c:\\\\program files (x86)\\\\battle kingdoms\\\\")));
    file(arenaExe);
    file(kingdomsExe);

    // An Epic Games launcher installed into a prefix of its own.
    drives(epicPrefix);
    file(epicPrefix + "/system.reg", reg("\\\\Machine", ""));
    file(epicPrefix +
             "/drive_c/ProgramData/Epic/EpicGamesLauncher/Data/Manifests/"
             "4A1B2C3D4E5F60718293A4B5C6D7E8F9.item",
         "{\r\n\t\"FormatVersion\": 0,\r\n\t\"bIsIncompleteInstall\": false,\r\n"
         "\t\"LaunchCommand\": \"\",\r\n\t\"LaunchExecutable\": "
         "\"Binaries/Win64/KartLegends.exe\",\r\n"
         "\t\"DisplayName\": \"Kart Legends\",\r\n"
         "\t\"InstallLocation\": \"C:\\\\Program Files\\\\Epic Games\\\\KartLegends\",\r\n"
         "\t\"CatalogNamespace\": \"fig\",\r\n"
         "\t\"CatalogItemId\": \"4fe75bbc5a674f4f9b356b5c90567da5\",\r\n"
         "\t\"AppName\": \"Fig\",\r\n\t\"AppVersionString\": \"++Kart+Release-27.10\"\r\n}");
    file(kartExe);

    // Proton's prefix of a Steam game, into which another launcher installed
    // a game of its own.
    drives(proton);
    file(proton + "/system.reg",
         reg("\\\\Machine",
             uninstallKey("Hex Saga", "Hex Saga", "C:\\\\Program Files\\\\Hex Saga")));
    file(hexExe);
  }

  // What detection passes over and goes on: link loops, a truncated and a
  // malformed registry file, a prefix of 100,000 files.
  void passedOver(bool heavy) {
    link(home + "/Games/loop", home + "/Games/loop");
    std::string truncated = home + "/Games/truncated";
    drives(truncated);
    std::string full = reg("\\\\Machine", uninstallKey("Cut", "Cut Game", "C:\\\\Cut"));
    file(truncated + "/system.reg", full.substr(0, full.find("InstallLocation") + 24));
    file(truncated + "/drive_c/Cut/cutquest.exe");
    std::string garbage = home + "/Games/garbage";
    file(garbage + "/system.reg", std::string("\x00\xff[[[\"\"=\n", 9) + std::string(5000, '['));
    file(garbage + "/user.reg", "WINE REGISTRY Version 2\n[" + std::string(100000, '\\') + "\n");

    if (!heavy) return;
    // An uninstall key naming its drive's root, under which lie 100,000
    // files before the game's executable.
    std::string huge = home + "/Games/huge";
    drives(huge);
    file(huge + "/system.reg", reg("\\\\Machine", uninstallKey("Huge", "Huge Game", "C:\\\\")));
    std::string many = huge + "/drive_c/aaa";
    fs::create_directories(many);
    for (int i = 0; i < 100000; ++i) {
      char name[32];
      std::snprintf(name, sizeof name, "/f%06d.dll", i);
      int fd = ::open((many + name).c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
      if (fd >= 0) ::close(fd);
    }
    file(huge + "/drive_c/zzz/hugequest.exe");
    link(huge + "/dosdevices/d:", huge + "/dosdevices/d:");
  }
};

const std::string kGames =
    R"([{"id":"strike","name":"Star Strike 2","processes":["strike2.exe"]},)"
    R"({"id":"neon","name":"Neon Runner","processes":["NeonRunner.exe"]},)"
    R"({"id":"pilots","name":"Sky Pilots","processes":["skypilots.exe"]},)"
    R"({"id":"hex","name":"Hex Saga","processes":["HexSaga.exe"]},)"
    R"({"id":"arena","name":"Arena Tactics","processes":["ArenaTactics.exe"]},)"
    R"({"id":"kingdoms","name":"Battle Kingdoms","processes":["Kingdoms.exe"]},)"
    R"({"id":"kart","name":"Kart Legends","processes":["KartLegends.exe"]},)"
    R"({"id":"custom","name":"Custom Quest","processes":["customquest.exe"]},)"
    R"({"id":"cut","name":"Cut Game","processes":["cutquest.exe"]},)"
    R"({"id":"huge","name":"Huge Game","processes":["hugequest.exe"]}])";

// The results of one run by id, each as its JSON text.
std::map<std::string, std::string> byId(const std::string& out) {
  std::map<std::string, std::string> m;
  size_t pos = 0;
  while ((pos = out.find("{\"id\":\"", pos)) != std::string::npos) {
    size_t end = out.find('}', pos);
    std::string entry = out.substr(pos, end + 1 - pos);
    m[entry.substr(7, entry.find('"', 7) - 7)] = entry;
    pos = end;
  }
  return m;
}

std::string installed(const std::string& id, const std::string& exe, const std::string& source,
                      const std::string& link = "", bool running = false) {
  return R"({"id":")" + id + R"(","installed":true,"running":)" + (running ? "true" : "false") +
         R"(,"exe":")" + exe + R"(","source":")" + source + "\"" +
         (link.empty() ? "" : R"(,"launchUrl":")" + link + "\"") + "}";
}

std::string absent(const std::string& id) {
  return R"({"id":")" + id + R"(","installed":false,"running":false})";
}

class LinuxSources : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists("/bin/sleep") || !fs::exists("/bin/bash"))
      GTEST_SKIP() << "needs sleep and bash";
    // The programs run as another user when the test runs as root.
    for (const fs::path& p : {fs::path(TALVO_TUNNEL_BIN), fs::temp_directory_path()}) {
      auto why = closedToOthers(p);
      if (why.empty()) continue;
      // In CI (as root) this is a fault of the setup, never a reason to skip.
      const char* ci = std::getenv("CI");
      if (ci && std::string(ci) == "true") FAIL() << why;
      GTEST_SKIP() << why;
    }
  }
  void TearDown() override {
    for (pid_t pid : started_) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    for (int fd : inputs_) ::close(fd);
  }
  pid_t start(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
    int input = -1;
    pid_t pid = startAs(user_, argv, env, &input);
    EXPECT_GT(pid, 0);
    started_.push_back(pid);
    inputs_.push_back(input);
    return pid;
  }
  // Waits until the process runs its own program (after exec).
  static void waitExec(pid_t pid, const std::string& program) {
    for (int i = 0; i < 500; ++i) {
      std::error_code ec;
      auto exe = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
      if (!ec && exe == program) return;
      ::usleep(10000);
    }
  }

  uid_t user_ = ordinaryUser();
  std::vector<pid_t> started_;
  std::vector<int> inputs_;
};

TEST_F(LinuxSources, EveryLauncherOfTheMachineWithoutAHiveFile) {
  GamerMachine m(true);
  ASSERT_FALSE(fs::exists(m.home + "/.config/talvo/hive.json"));
  Outcome r = detectAs(user_, m.home, kGames);
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_EQ(r.err, "");
  auto got = byId(r.out);
  const std::string steam = "steam://rungameid/";
  struct Case {
    std::string id, json;
  } cases[] = {
      // The native build, named by the catalogue's "strike2.exe".
      {"strike", installed("strike", m.strikeNative, "steam", steam + "730")},
      // The second library.
      {"neon", installed("neon", m.neonExe, "steam", steam + "1091500")},
      // Flathub's client, its sandbox's paths read as the host's.
      {"pilots", installed("pilots", m.pilotsExe, "steam", steam + "620")},
      // A prefix of Proton's, found through the library that holds it.
      {"hex", installed("hex", m.hexExe, "registry")},
      // Lutris's prefix: the user's root and the machine's, drive C: mapped
      // and matched without regard to case.
      {"arena", installed("arena", m.arenaExe, "registry")},
      {"kingdoms", installed("kingdoms", m.kingdomsExe, "registry")},
      // The Epic Games launcher's manifest inside a prefix.
      {"kart", installed("kart", m.kartExe, "epic",
                         "com.epicgames.launcher://apps/fig%3A4fe75bbc5a674f4f9b356b5c90567da5"
                         "%3AFig?action=launch&silent=true")},
      // Without registry.vdf nothing names the custom Steam folder.
      {"custom", absent("custom")},
      // The truncated registry file lost the key's install folder; the
      // executable beyond 100,000 files is past the search's bound.
      {"cut", absent("cut")},
      {"huge", absent("huge")},
  };
  for (const auto& c : cases) EXPECT_EQ(got[c.id], c.json) << c.id;
  EXPECT_EQ(got.size(), std::size(cases)) << r.out;
}

TEST_F(LinuxSources, SteamsOwnRegistryNamesItsFolder) {
  GamerMachine m;
  GamerMachine::manifest(m.home + "/Steam Custom", "4000", "Custom Quest", "Custom Quest");
  GamerMachine::file(m.customExe);
  const std::string vdf = m.home + "/.steam/registry.vdf";
  const std::string text =
      "\"Registry\"\n{\n\t\"HKCU\"\n\t{\n\t\t\"Software\"\n\t\t{\n\t\t\t\"Valve\"\n\t\t\t{\n"
      "\t\t\t\t\"Steam\"\n\t\t\t\t{\n\t\t\t\t\t\"language\"\t\t\"english\"\n"
      "\t\t\t\t\t\"SteamPath\"\t\t\"" +
      m.home +
      "/Steam Custom\"\n\t\t\t\t\t\"RunningAppID\"\t\t\"0\"\n"
      "\t\t\t\t}\n\t\t\t}\n\t\t}\n\t}\n}\n";
  const std::string games =
      R"([{"id":"custom","name":"custom quest","processes":["CustomQuest.exe"]},)"
      R"({"id":"neon","name":"Neon Runner","processes":["NeonRunner.exe"]}])";
  struct Case {
    const char* what;
    std::string vdf;
    bool custom;
  } cases[] = {
      {"as the client writes it", text, true},
      {"cut short", text.substr(0, text.size() - 12), false},
      {"malformed", text + "}\n", false},
  };
  for (const auto& c : cases) {
    writeAll(vdf, c.vdf);
    Outcome r = detectAs(user_, m.home, games);
    ASSERT_EQ(r.code, 0) << c.what << r.err;
    auto got = byId(r.out);
    EXPECT_EQ(got["custom"],
              c.custom ? installed("custom", m.customExe, "steam", "steam://rungameid/4000")
                       : absent("custom"))
        << c.what;
    // The default folders are read whatever the file holds.
    EXPECT_EQ(got["neon"], installed("neon", m.neonExe, "steam", "steam://rungameid/1091500"))
        << c.what;
  }
}

TEST_F(LinuxSources, RunningNativeAndWindowsBuilds) {
  GamerMachine m;
  // The native build runs under its own name; a Windows build runs under
  // wine's loader, which names the Windows program in its arguments (a
  // shell in the loader's name here, waiting on its input).
  pid_t native = start({m.strikeNative, "60"}, {"HOME=" + m.home});
  std::string loader = m.dir / "wine/bin/wine64-preloader";
  GamerMachine::program("/bin/bash", loader);
  pid_t wine = start(
      {loader, "-c", "read -r line", "C:\\Arena Games\\Arena Tactics\\live\\ArenaTactics.exe"},
      {"HOME=" + m.home, "WINEPREFIX=" + m.lutris, "PATH=/usr/bin:/bin"});
  waitExec(native, m.strikeNative);
  waitExec(wine, loader);
  Outcome r = detectAs(user_, m.home,
                       R"([{"id":"strike","name":"Star Strike 2","processes":["Strike2.EXE"]},)"
                       R"({"id":"arena","name":"Arena Tactics","processes":["arenatactics.exe"]},)"
                       R"({"id":"other","name":"Other","processes":["strike2"]}])");
  ASSERT_EQ(r.code, 0) << r.err;
  auto got = byId(r.out);
  EXPECT_EQ(got["strike"],
            installed("strike", m.strikeNative, "steam", "steam://rungameid/730", true));
  // Its image is the Windows program in the prefix, not the loader.
  EXPECT_EQ(got["arena"], installed("arena", m.arenaExe, "registry", "", true));
  // A catalogue name without ".exe" stays unusable.
  EXPECT_EQ(got["other"], absent("other"));
}

}  // namespace
}  // namespace tunnel
