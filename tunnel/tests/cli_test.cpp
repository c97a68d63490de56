// Runs the real talvo-tunnel program and checks its standard output,
// standard error and exit code.
#include "tunnel/cli.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "game_tree.h"
#include "platform/pipe.h"
#include "platform/sid.h"
#include "platform/spawn.h"
#include "test_dir.h"
#include "tunnel/engine/version.h"
#include "tunnel/json.h"
#include "tunnel/keys.h"

namespace tunnel {
namespace {

using testing::TempDir;

// What one run left behind. The code stays -1 when the program did not exit by itself, for example
// when a signal ended it, so such a run cannot pass for 0, 1 or 2.
struct Outcome {
  std::string out, err;
  int code = -1;
};

// A started run of a program; finish() waits for it.
struct Started {
  // Held by pointer, so the record can move (out of startProgram, or into a vector) while the
  // folder stays in place until finish() has read its files.
  std::unique_ptr<TempDir> dir = std::make_unique<TempDir>();
  pid_t pid = -1;
  // Reaps the child first and reads the files afterwards, when the program can no longer write to
  // them. Meant for one call per run, since a child can be reaped only once.
  Outcome finish() {
    int status = 0;
    waitpid(pid, &status, 0);
    Outcome r;
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.out = testing::readAll(*dir / "out");
    r.err = testing::readAll(*dir / "err");
    return r;
  }
};

// Standard output goes to stdoutPath when given (/dev/full, say), else to a
// file of the run's own.
Started startProgram(const std::string& bin, const std::vector<std::string>& args,
                     const std::vector<std::string>& env = {}, const std::string& input = "",
                     bool closeStandardHandles = false, const std::string& stdoutPath = "") {
  // Files rather than pipes take the output, so a long answer cannot fill a pipe and block the
  // child while nobody reads. That is what lets a test start many runs before it finishes the
  // first.
  Started run;
  std::string outPath = stdoutPath.empty() ? *run.dir / "out" : stdoutPath;
  std::string errPath = *run.dir / "err", inPath = *run.dir / "in";
  // Written before the fork, so the child finds its whole input there and reads end of file after
  // the last byte; with the default empty input it meets the end at once.
  testing::writeAll(inPath, input);
  run.pid = fork();
  if (run.pid == 0) {
    int in = open(inPath.c_str(), O_RDONLY);
    int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    // Closing the three after the redirection leaves the numbers 0 to 2 free. The system hands out
    // the lowest free number, so the first files the program opens would take them unless it fills
    // them beforehand.
    if (closeStandardHandles) {
      close(0);
      close(1);
      close(2);
    }
    // putenv keeps the pointer instead of copying the text, which works because env lives until
    // the exec. The entries add to the inherited environment and replace variables of the same
    // name.
    for (const auto& e : env) putenv(const_cast<char*>(e.c_str()));
    std::vector<char*> argv{const_cast<char*>(bin.c_str())};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    // A run that hangs (on a FIFO, say) is ended, and fails its test,
    // instead of holding the suite.
    alarm(60);
    // The alarm set above stays in force across execv, so SIGALRM reaches the program itself after
    // 60 seconds and finish() then reports -1.
    execv(bin.c_str(), argv.data());
    // Reached only when execv fails. _exit skips the exit handlers and buffers that the child
    // copied from the test program, and 127 is a code that no test here expects.
    _exit(127);
  }
  return run;
}

Outcome runProgram(const std::string& bin, const std::vector<std::string>& args,
                   const std::vector<std::string>& env = {}, const std::string& input = "",
                   bool closeStandardHandles = false) {
  return startProgram(bin, args, env, input, closeStandardHandles).finish();
}

// Runs the ordinary build. The CliCall tests mostly start the test build instead, because the
// ordinary one ignores the variables that lead to their private pipe folder.
Outcome tunnel(const std::vector<std::string>& args, const std::vector<std::string>& env = {},
               const std::string& input = "") {
  return runProgram(TALVO_TUNNEL_BIN, args, env, input);
}

// Started through pkexec (PKEXEC_UID set), the service serves the user who
// asked and only with run: every other verb, and a run for anyone else, is
// a usage error before anything is read, written or deleted. The files here
// are the victims: each stays as it was, and nothing new appears.
TEST(Cli, ThroughPkexecOnlyTheCallersOwnRun) {
  TempDir dir;
  const std::string victim = dir / "victim";
  testing::writeAll(victim, "not a key\n");
  // Inode and modification time are kept so that a rewrite with the same text shows too: a file
  // replaced by a rename has another inode, and one written in place has a new time.
  struct stat before {};
  ASSERT_EQ(stat(victim.c_str(), &before), 0);
  // The caller: ourselves, or a user who is not root when we are root (so
  // that root's SID is someone else's).
  const uid_t caller = getuid() != 0 ? getuid() : 4242;
  const std::string own = talvo::platform::userSid(caller);
  // The process id in the name keeps test programs that run side by side apart. The name is well
  // formed, so a refusal below cannot be blamed on the pipe.
  const std::string pipe = "\\\\.\\pipe\\talvo-tunnel-" + std::to_string(getpid()) + "abc";
  const std::string log = dir / "tunnel.log";
  // Builds a complete run command in which only the SID and the parent vary, so a refusal points
  // to one of those two or to PKEXEC_UID.
  auto run = [&](const std::string& sid, const std::string& parent) {
    return std::vector<std::string>{"run",   "--pipe", pipe,    "--parent", parent,
                                    "--sid", sid,      "--log", log};
  };
  const std::string me = std::to_string(getpid());
  const std::string notOurs = "not allowed through pkexec";
  const std::string notCaller = "does not name the user who asked for it";
  // The says text is a part of the answer, not the whole of it; it tells a refused verb from a
  // refused SID, parent or caller.
  struct Case {
    std::vector<std::string> args;
    std::string env;
    std::string says;
  } cases[] = {
      {{"key", "--file", victim}, "", notOurs},
      {{"key", "--file", victim, "--forget"}, "", notOurs},
      {{"key", "--file", dir / "new.key", "--reveal"}, "", notOurs},
      {{"check-conf", victim}, "", notOurs},
      {{"call", "--pipe", pipe, "{}"}, "", notOurs},
      {{"detect", "[]"}, "", notOurs},
      {{"vpns"}, "", notOurs},
      {{"selftest"}, "", notOurs},
      {{"version"}, "", notOurs},
      {run("S-1-5-18", me), "", notCaller},
      {run("S-1-22-1-0", me), "", notCaller},
      {run(talvo::platform::userSid(caller + 1), me), "", notCaller},
      {run("S-1-5-32-544", me), "", notCaller},
      {run("", me), "", notCaller},
      {run("s-1-22-1-0", me), "", notCaller},
      // pid 1 is root's; a parent of another user is not the caller's to
      // watch and answer.
      {run(own, "1"), "", "--parent 1 is not a process of the user who asked for it"},
      {run(own, me), "PKEXEC_UID=abc", "the user who asked for it is not known"},
      {run(own, me), "PKEXEC_UID=", "the user who asked for it is not known"},
  };
  // The sealing key of a run that got through would be the test's own,
  // never the machine's user's.
  const std::vector<std::string> profile = {"XDG_DATA_HOME=" + (dir / "xdg"), "HOME=" + dir.path()};
  for (const auto& c : cases) {
    // Each case runs with exactly one PKEXEC_UID of its own making: the caller's number where env
    // is empty, else the text given, so the last two cases see "abc" and an empty value.
    const std::string env = c.env.empty() ? "PKEXEC_UID=" + std::to_string(caller) : c.env;
    std::vector<std::string> vars = profile;
    vars.push_back(env);
    Outcome r = tunnel(c.args, vars);
    // Exit code 2 stands for bad usage, as against 1 for a command that was accepted and then
    // failed; the refusal still comes as a JSON object on standard output.
    EXPECT_EQ(r.code, 2) << c.args[0] << " " << env << ": " << r.out << r.err;
    EXPECT_NE(r.out.find(c.says), std::string::npos) << c.args[0] << ": " << r.out;
    EXPECT_NE(r.out.find(R"("ok":false)"), std::string::npos) << r.out;
  }
  struct stat after {};
  ASSERT_EQ(stat(victim.c_str(), &after), 0);
  EXPECT_EQ(testing::readAll(victim), "not a key\n");
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  // The traces that a verb let through could leave: the new key, a ".lock" file beside either key
  // path, the log, and the data folder named in the profile.
  for (const char* made : {"new.key", "new.key.lock", "victim.lock", "tunnel.log", "xdg"})
    EXPECT_FALSE(std::filesystem::exists(dir / made)) << made;
  // On this platform a pipe name maps to a socket path, so an absent path means that no run left a
  // listening socket behind.
  EXPECT_FALSE(std::filesystem::exists(*talvo::platform::pipeSocketPath(pipe)));

  // Run directly, without pkexec, the same key verb works as before.
  Outcome direct = tunnel({"key", "--file", dir / "new.key"}, profile);
  // The counterpart to the cases above: with the same profile and no PKEXEC_UID the verb succeeds,
  // so the refusals came from that variable and not from the setup.
  EXPECT_EQ(direct.code, 0) << direct.out << direct.err;
}

// Compares whole answers byte for byte, with "error" before "ok" and a newline at the end. Bad
// usage exits with 2, while a missing --file or a pipe name that the dial rejects exits with 1.
TEST(Cli, Failures) {
  // The parent is tried as a word, empty, negative and as 4294967296, which is 2^32 and so one
  // more than the largest unsigned 32-bit number.
  struct Case {
    std::vector<std::string> args;
    // The odd verb is quoted twice. Quoting it for the message turns its newline into \n and byte
    // 1 into \x01; JSON then escapes those backslashes and quotes again, which gives \\n and
    // \\x01.
    std::string out;
    int code;
  } cases[] = {
      {{},
       R"({"error":"usage: talvo-tunnel run|key|call|check-conf|selftest|version","ok":false})"
       "\n",
       2},
      {{"Run"},
       R"({"error":"unknown command \"Run\"","ok":false})"
       "\n",
       2},  // verbs match with case
      {{"a\"b\\c\n\x01"},
       R"({"error":"unknown command \"a\\\"b\\\\c\\n\\x01\"","ok":false})"
       "\n",
       2},
      {{"run", "--parent", "x"},
       R"({"error":"bad parent","ok":false})"
       "\n",
       2},
      {{"run", "--parent="},
       R"({"error":"bad parent","ok":false})"
       "\n",
       2},
      {{"run", "-parent", "4294967296"},
       R"({"error":"bad parent","ok":false})"
       "\n",
       2},
      {{"run", "--parent", "-1"},
       R"({"error":"bad parent","ok":false})"
       "\n",
       2},
      {{"key"},
       R"({"error":"key: missing --file","ok":false})"
       "\n",
       1},
      {{"key", "--reveal", "extra"},
       R"({"error":"key: missing --file","ok":false})"
       "\n",
       1},
      {{"call", "--pipe", "p"},
       R"({"error":"call --pipe NAME JSON","ok":false})"
       "\n",
       2},
      {{"call", "--pipe", "p", "a", "b"},
       R"({"error":"call --pipe NAME JSON","ok":false})"
       "\n",
       2},
      {{"call", "--pipe", "\\\\.\\pipe\\talvo-tunnel-../../x", "{}"},
       R"({"error":"dial: bad pipe name","ok":false})"
       "\n",
       1},
      {{"check-conf"},
       R"({"error":"check-conf FILE","ok":false})"
       "\n",
       2},
      {{"check-conf", "a", "b"},
       R"({"error":"check-conf FILE","ok":false})"
       "\n",
       2},
      {{"detect", "{}"},
       R"({"error":"detect: bad input","ok":false})"
       "\n",
       2},
      {{"detect", "a", "b"},
       R"({"error":"detect: bad input","ok":false})"
       "\n",
       2},  // reads the empty input
      {{"detect", "[5]"},
       R"({"error":"detect: bad input","ok":false})"
       "\n",
       2},
      {{"detect", R"([{"id":1}])"},
       R"({"error":"detect: bad input","ok":false})"
       "\n",
       2},
      {{"detect", R"([{"processes":"a.exe"}])"},
       R"({"error":"detect: bad input","ok":false})"
       "\n",
       2},
  };
  for (const auto& c : cases) {
    Outcome r = tunnel(c.args);
    std::string name = c.args.empty() ? "(none)" : c.args[0];
    EXPECT_EQ(r.out, c.out) << name;
    EXPECT_EQ(r.code, c.code) << name;
    // These failures are told on standard output alone; standard error stays empty, unlike with
    // the flag errors tested further down.
    EXPECT_EQ(r.err, "") << name;
  }
}

TEST(Cli, DetectTakesTheseListsAsGoodInput) {
  // null counts as an empty list, a null entry as an empty record, keys
  // match without regard to case and unknown keys are ignored; none of these
  // is bad input (exit 2), whatever the detection then answers.
  for (std::string input :
       {"null", "[]", " [null] ", R"([{"ID":"a","Name":"A","PROCESSES":["a.exe",null],"x":[1]}])",
        R"([{"id":"a","processes":null}])"}) {
    Outcome r = tunnel({"detect", input});
    EXPECT_NE(r.code, 2) << input;
    EXPECT_EQ(r.out.find("bad input"), std::string::npos) << input << ": " << r.out;
  }
  std::string games = "[";
  // The condition puts a comma before each entry but the first. All 200 entries carry the same id,
  // so a repeated id does not make the list bad input either.
  for (int i = 0; i < 200; ++i) games += std::string(i ? "," : "") + R"({"id":"g"})";
  Outcome r = tunnel({"detect"}, {}, games + "]");
  EXPECT_NE(r.code, 2) << "200 games are allowed";
}

// Points the program at a made-up machine through TALVO_HIVE and ProgramData, adds one real
// process as a running game, and compares the answer as exact text. The entries cover two stores,
// the registry, a running process and an empty record.
TEST(Cli, DetectReadsTheMachine) {
  testing::GameTree t;
  // A running game whose image lies outside any install folder.
  std::string runner = t.dir / "run/Runner.exe";
  testing::GameTree::file(runner, "");
  // The empty file made above already exists, so the copy must be allowed to overwrite it. With
  // the contents of sleep under this name, a live process has the game's file as its image.
  std::filesystem::copy_file("/bin/sleep", runner,
                             std::filesystem::copy_options::overwrite_existing);
  // Sleeping for 30 seconds leaves time for the four detect runs that follow. The process is
  // killed and reaped before their answers are compared, so a failed check does not leave it
  // running.
  auto started = talvo::platform::spawn({runner, "30"});
  ASSERT_TRUE(started.ok()) << started.error().text;
  pid_t pid = started->pid;

  std::vector<std::string> env = {"TALVO_HIVE=" + t.hive, "ProgramData=" + t.programData};
  // TANK.EXE and RUNNER.exe differ in case from the files on disk, so finding them shows that case
  // does not count. The null in fourth place must still get an answer of its own.
  std::string games = R"([{"id":"rr","name":"Road Racer 2","processes":["roadracer.exe"]},)"
                      R"({"id":"ts","name":"tank squad","processes":["TANK.EXE"]},)"
                      R"({"id":"run","name":"Something Else","processes":["RUNNER.exe"]},)"
                      R"(null,{"id":"kl","name":"Kart Legends","processes":["KartLegends.exe"]}])";
  Outcome r = tunnel({"detect"}, env, games);
  Outcome arg = tunnel({"detect", games}, env);
  Outcome nothing = tunnel({"detect", "null"}, env);
  Outcome empty = tunnel({"detect"}, env, "  []  ");
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);

  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_EQ(r.err, "");
  // Answers keep the order of the request. The empty record has no exe, source or launchUrl, and a
  // launchUrl appears only for the two store games. The bytes EF BF BD in the folder name are
  // U+FFFD, the Unicode replacement character, in UTF-8.
  EXPECT_EQ(
      r.out,
      R"([{"id":"rr","installed":true,"running":false,"exe":")" + t.roadRacerExe +
          R"(","source":"steam","launchUrl":"steam://rungameid/570"},)"
          R"({"id":"ts","installed":true,"running":false,"exe":")" +
          t.dir / "Tank Squad/Data\xEF\xBF\xBD/TANK.exe" +
          R"(","source":"registry"},)"
          R"({"id":"run","installed":true,"running":true,"exe":")" +
          runner +
          R"(","source":"running"},)"
          R"({"id":"","installed":false,"running":false},)"
          R"({"id":"kl","installed":true,"running":false,"exe":")" +
          t.kartExe +
          R"(","source":"epic","launchUrl":"com.epicgames.launcher://apps/ns1%3Aitem1%3AFig?action=launch&silent=true"}])"
          "\n");
  EXPECT_EQ(arg.out, r.out) << "one argument is the input";
  EXPECT_EQ(nothing.out, "[]\n");
  EXPECT_EQ(nothing.code, 0);
  EXPECT_EQ(empty.out, "[]\n");
  // Without a hive or manifests nothing is installed, and nothing fails.
  Outcome bare = tunnel({"detect", games},
                        {"TALVO_HIVE=" + t.dir / "none.json", "ProgramData=" + t.dir / "none"});
  EXPECT_EQ(bare.code, 0);
  // The runner is dead by now. The search is for installed together with not running, so a game of
  // the same name that happens to run on the test machine does not fail this check.
  EXPECT_EQ(bare.out.find("\"installed\":true,\"running\":false"), std::string::npos) << bare.out;
}

TEST(Cli, VpnsPrintsOneObject) {
  // The tunnels found depend on the machine, so the checks look at the shape alone: one key,
  // "vpns", with an array or null. The extra argument must do no harm.
  Outcome r = tunnel({"vpns", "ignored"});
  EXPECT_EQ(r.code, 0);
  auto v = json::parse(r.out);
  ASSERT_TRUE(v) << r.out;
  ASSERT_TRUE(v->isObject());
  ASSERT_EQ(v->members.size(), 1u);
  EXPECT_EQ(v->members[0].first, "vpns");
  EXPECT_TRUE(v->members[0].second.isArray() || v->members[0].second.isNull());
}

// A network namespace of the test's own, removed at the end.
struct Netns {
  // The process id keeps two test programs that run at once from sharing, and then deleting, one
  // namespace.
  std::string name = "tdet" + std::to_string(getpid());
  bool ok = false;
  // Without the rights or the ip tool the command fails and ok stays false; the test is then
  // skipped and the destructor deletes nothing.
  Netns() { ok = std::system(("ip netns add " + name + " 2>/dev/null").c_str()) == 0; }
  ~Netns() {
    if (ok) std::system(("ip netns del " + name).c_str());
  }
  // Runs one ip command on the namespace through -n, so links and routes made here do not touch
  // the machine's own. True when the command exits with 0.
  bool ip(const std::string& args) const {
    return std::system(("ip -n " + name + " " + args).c_str()) == 0;
  }
};

// A TUN device held open by a child process inside the namespace, as a VPN
// program holds its adapter (without a holder it has no carrier).
struct HeldTun {
  pid_t pid = -1;
  int release = -1;
  // The child joins the namespace, creates the device and sends one byte through the ready pipe;
  // the constructor returns after that byte or the end of the pipe. The hold pipe works the other
  // way: the child keeps the device until the writing end is closed.
  HeldTun(const Netns& ns, const std::string& name) {
    int ready[2], hold[2];
    if (pipe(ready) != 0 || pipe(hold) != 0) return;
    pid = fork();
    if (pid == 0) {
      close(ready[0]);
      // The child's own copy of the writing end must go, or its read on hold[0] would never see
      // end of file and the child would not leave when told to.
      close(hold[1]);
      int nsfd = open(("/var/run/netns/" + ns.name).c_str(), O_RDONLY);
      // setns moves the child alone, so the test stays in its own namespace. /dev/net/tun is
      // opened afterwards because a TUN device belongs to the namespace in which that file was
      // opened.
      if (nsfd < 0 || setns(nsfd, CLONE_NEWNET) != 0) _exit(1);
      int fd = open("/dev/net/tun", O_RDWR);
      ifreq ifr{};
      ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
      // Cuts the name to IFNAMSIZ - 1 characters, 15 on Linux, and ends it with a zero byte, so a
      // long name cannot overrun the field.
      std::snprintf(ifr.ifr_name, IFNAMSIZ, "%s", name.c_str());
      if (fd < 0 || ioctl(fd, TUNSETIFF, &ifr) != 0) _exit(1);
      char c = 'r';
      if (write(ready[1], &c, 1) != 1) _exit(1);
      // Holds the device until the test closes its end.
      while (read(hold[0], &c, 1) < 0 && errno == EINTR) {
      }
      _exit(0);
    }
    // The parent must drop its copy of this writing end: if the child fails early, the read below
    // then sees the end of the pipe instead of waiting forever.
    close(ready[1]);
    close(hold[0]);
    release = hold[1];
    char c = 0;
    if (read(ready[0], &c, 1) != 1) c = 0;
    close(ready[0]);
    // No byte means that the child gave up. stop() reaps it and sets pid to -1, which makes ok()
    // false.
    if (c != 'r') stop();
  }
  bool ok() const { return pid > 0; }
  // Closes the pipe and waits for the child to leave. A child forked later inherits the release
  // ends of the earlier ones, so holders have to be stopped in the reverse order of their making,
  // as local variables are destroyed; stopping the first while a later one lives would wait
  // without end.
  void stop() {
    if (release >= 0) close(release);
    // Resetting both members lets the destructor run after an earlier stop(), as happens when the
    // constructor fails, without closing a descriptor or waiting for a process again.
    release = -1;
    if (pid > 0) waitpid(pid, nullptr, 0);
    pid = -1;
  }
  ~HeldTun() { stop(); }
};

TEST(Cli, VpnsInANetworkNamespace) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
  Netns ns;
  if (!ns.ok) GTEST_SKIP() << "cannot create a network namespace";
  auto vpns = [&] {
    // ip netns exec replaces itself with the program, so the exit code seen here is the program's,
    // and the routes and devices it finds are those of the namespace.
    return runProgram("/usr/bin/ip", {"netns", "exec", ns.name, TALVO_TUNNEL_BIN, "vpns"});
  };
  ASSERT_TRUE(ns.ip("link set lo up"));
  Outcome none = vpns();
  // With nothing but the loopback device the answer is an empty array, not null, while the test on
  // the real machine accepts either.
  EXPECT_EQ(none.out, "{\"vpns\":[]}\n");
  EXPECT_EQ(none.code, 0);

  // Made in this order and destroyed in reverse, which stop() relies on. All three are live TUN
  // devices, so the difference in the answer must come from their names and routes.
  HeldTun vpn(ns, "corpvpn0"), own(ns, "talvo"), idle(ns, "idle0");
  ASSERT_TRUE(vpn.ok() && own.ok() && idle.ok()) << "cannot hold TUN devices";
  for (const char* dev : {"corpvpn0", "talvo", "idle0"}) {
    ASSERT_TRUE(ns.ip(std::string("link set ") + dev + " up"));
  }
  // A veth pair plays the wired link. An end has a carrier only while its peer is up as well, so
  // both are raised.
  ASSERT_TRUE(ns.ip("link add lan0 type veth peer name lan1") && ns.ip("link set lan1 up") &&
              ns.ip("link set lan0 up"));
  ASSERT_TRUE(ns.ip("route add 0.0.0.0/1 dev corpvpn0") &&
              ns.ip("route add 128.0.0.0/1 dev talvo") && ns.ip("route add 10.0.0.0/8 dev idle0") &&
              ns.ip("route add default dev lan0"));
  Outcome listed = vpns();
  // The session's own adapter, a tunnel without a default-route share and a
  // device of another kind are not other VPNs.
  EXPECT_EQ(listed.out, "{\"vpns\":[\"corpvpn0\"]}\n");
  EXPECT_EQ(listed.code, 0);
}

TEST(Cli, DetectRefusesMoreThan200Games) {
  std::string games = "[";
  // One entry more than the accepted 200. The whole list is then bad input; it is not cut down to
  // the first 200.
  for (int i = 0; i < 201; ++i) games += std::string(i ? "," : "") + R"({"id":"g"})";
  games += "]";
  Outcome r = tunnel({"detect"}, {}, games);
  EXPECT_EQ(r.out, R"({"error":"detect: bad input","ok":false})"
                   "\n");
  EXPECT_EQ(r.code, 2);
}

TEST(Cli, FlagErrorsGoToStandardErrorOnly) {
  // An unknown flag, a text flag without its value, a switch with a value that is no boolean, and
  // a flag with three dashes. No JSON object is printed for these; the complaint and the usage go
  // to standard error.
  for (std::vector<std::string> args : {std::vector<std::string>{"run", "--bogus"},
                                        {"key", "-file"},
                                        {"key", "--reveal=maybe"},
                                        {"call", "---pipe", "x"}}) {
    Outcome r = tunnel(args);
    EXPECT_EQ(r.code, 2) << args[1];
    EXPECT_EQ(r.out, "") << args[1];
    EXPECT_NE(r.err.find("Usage of " + args[0]), std::string::npos) << r.err;
  }
  Outcome r = tunnel({"run", "--bogus"});
  // The usage names every flag in name order, with its non-empty default.
  auto pos = [&](const std::string& s) { return r.err.find(s); };
  EXPECT_LT(pos("-log"), pos("-parent"));
  EXPECT_LT(pos("-parent"), pos("-pipe"));
  EXPECT_LT(pos("-pipe"), pos("-sid"));
  EXPECT_NE(pos("app process id (default \"0\")"), std::string::npos);
}

// Tests the parser directly, without starting the program. Flags are read up to the first argument
// that is not one; the rest is positional even where it looks like a flag, so "--reveal x --file
// a" turns reveal on and leaves x, --file and a. A "--" ends the flags and is dropped, while a
// lone "-" is kept as an argument.
TEST(Flags, Syntax) {
  struct Case {
    std::vector<std::string> args;
    FlagSet::Outcome outcome;
    std::string file, reveal;       // the flags' values after parsing
    std::vector<std::string> rest;  // the positional arguments
    std::string complaint;
  } cases[] = {
      {{}, FlagSet::Outcome::Ok, "", "false", {}, ""},
      {{"--file", "a", "-reveal"}, FlagSet::Outcome::Ok, "a", "true", {}, ""},
      {{"-file=a=b", "--reveal=false"}, FlagSet::Outcome::Ok, "a=b", "false", {}, ""},
      {{"--reveal=T", "--file="}, FlagSet::Outcome::Ok, "", "true", {}, ""},
      {{"--file", "-x"}, FlagSet::Outcome::Ok, "-x", "false", {}, ""},  // a text flag takes the
                                                                        // next argument
      {{"--file", "a", "--file", "b"}, FlagSet::Outcome::Ok, "b", "false", {}, ""},  // the last one
                                                                                     // wins
      {{"--reveal", "x", "--file", "a"},
       FlagSet::Outcome::Ok,
       "",
       "true",
       {"x", "--file", "a"},
       ""},
      {{"--", "--file", "a"}, FlagSet::Outcome::Ok, "", "false", {"--file", "a"}, ""},
      {{"-", "--file"}, FlagSet::Outcome::Ok, "", "false", {"-", "--file"}, ""},
      {{"--help"}, FlagSet::Outcome::Help, "", "false", {}, ""},
      {{"-h=1"}, FlagSet::Outcome::Help, "", "false", {}, ""},
      {{"--bogus"},
       FlagSet::Outcome::Error,
       "",
       "false",
       {},
       "flag provided but not defined: -bogus"},
      {{"-File", "a"},
       FlagSet::Outcome::Error,
       "",
       "false",
       {},
       "flag provided but not defined: -File"},
      {{"--file"}, FlagSet::Outcome::Error, "", "false", {}, "flag needs an argument: -file"},
      {{"--reveal=yes"},
       FlagSet::Outcome::Error,
       "",
       "false",
       {},
       "invalid boolean value \"yes\" for -reveal"},
      {{"--reveal="},
       FlagSet::Outcome::Error,
       "",
       "false",
       {},
       "invalid boolean value \"\" for -reveal"},
      {{"---file", "a"}, FlagSet::Outcome::Error, "", "false", {}, "bad flag syntax: ---file"},
      {{"-=a"}, FlagSet::Outcome::Error, "", "false", {}, "bad flag syntax: -=a"},
  };
  for (const auto& c : cases) {
    // A fresh set for each case, because parsing stores the values in it. The two kinds differ: a
    // text flag takes the next argument when it has no "=", whereas a switch takes a value only
    // through "=" and otherwise becomes true.
    FlagSet f("key");
    f.text("file", "", "sealed key file");
    f.toggle("reveal", "also print the private key");
    std::string name = c.args.empty() ? "(none)" : c.args[0];
    ASSERT_EQ(f.parse(c.args), c.outcome) << name;
    EXPECT_EQ(f.complaint(), c.complaint) << name;
    // After help or an error the flag values and the positional arguments are not compared, so
    // those columns carry no meaning in such cases.
    if (c.outcome != FlagSet::Outcome::Ok) continue;
    // The first "=" alone parts a flag from its value, so -file=a=b gives "a=b", and --file= sets
    // an empty value instead of taking the next argument.
    EXPECT_EQ(f.value("file"), c.file) << name;
    // The value is stored in one spelling: --reveal=T reads back as "true", and a switch that was
    // not given reads as "false".
    EXPECT_EQ(f.value("reveal"), c.reveal) << name;
    EXPECT_EQ(f.on("reveal"), c.reveal == "true") << name;
    EXPECT_EQ(f.positional(), c.rest) << name;
  }
}

TEST(Cli, FlagComplaintIsTheFirstLineOfStandardError) {
  struct Case {
    std::vector<std::string> args;
    std::string first;
  } cases[] = {
      {{"run", "--bogus"}, "flag provided but not defined: -bogus\nUsage of run:\n"},
      {{"key", "--file"}, "flag needs an argument: -file\nUsage of key:\n"},
      {{"call", "-pipe=p", "--reveal"}, "flag provided but not defined: -reveal\nUsage of call:\n"},
  };
  for (const auto& c : cases) {
    Outcome r = tunnel(c.args);
    // Compares just the beginning, so the list of flags under the usage heading may change. The
    // complaint names a flag with one dash even when two were typed.
    EXPECT_EQ(r.err.substr(0, c.first.size()), c.first) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.code, 2);
  }
}

// Help that was asked for is no failure, so the code is 0, yet its text goes to standard error and
// standard output stays free for JSON answers.
TEST(Cli, Help) {
  for (const char* h : {"-h", "-help", "--help"}) {
    Outcome r = tunnel({"key", h});
    EXPECT_EQ(r.code, 0) << h;
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("sealed key file"), std::string::npos);
    EXPECT_NE(r.err.find("also print the private key"), std::string::npos);
  }
}

// What the linked engine calls itself, as version and the log show it.
const std::string kEngineId =
    std::string(talvo::engine::kEngineName) + " " + talvo::engine::kEngineVersion;

TEST(Cli, Version) {
  // The extra argument is ignored. The version number is written out below and again in the log
  // check of the next test, so raising kServiceVersion means changing both.
  Outcome r = tunnel({"version", "ignored"});
  EXPECT_EQ(r.out, R"({"engine":")" + kEngineId +
                       R"(","helper":"0.2.0"})"
                       "\n");
  EXPECT_EQ(r.code, 0);
}

TEST(Cli, RunLogsItsStartAndFailsWithoutAPipeName) {
  for (std::vector<std::string> pipe :
       {std::vector<std::string>{}, std::vector<std::string>{"--pipe", "x"}}) {
    TempDir dir;
    // The SID is that of the user who runs the test and owns the temporary folder, which is what
    // lets the run write its log. The parent number just has to come back in the log line.
    std::vector<std::string> args = {
        "run",   "--parent",        "7", "--sid", talvo::platform::userSid(geteuid()),
        "--log", dir / "tunnel.log"};
    args.insert(args.end(), pipe.begin(), pipe.end());
    Outcome r = tunnel(args);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "{\"error\":\"run: bad pipe name\",\"ok\":false}\n");
    std::string log = testing::readAll(dir / "tunnel.log");
    EXPECT_NE(log.find(" talvo-tunnel 0.2.0 (" + kEngineId + ") starting, parent=7\n"),
              std::string::npos)
        << log;
    // The failure is told twice: in the log for whoever looks there later, and on standard output
    // for the program that started the run.
    EXPECT_NE(log.find(" control: bad pipe name\n"), std::string::npos) << log;
  }
}

// The root service looks at the SID before it touches the log: without a
// SID that names a user, or with one of a user who does not own the log's
// folder, an old file there is neither deleted nor written.
TEST(Cli, RunTouchesNoLogOutsideAFolderOfItsSidsUser) {
  const std::vector<std::vector<std::string>> sids = {
      {},
      {"--sid", "not a sid"},
      {"--sid", "S-1-5-32-544"},  // a group, no single user
      {"--sid", talvo::platform::userSid(geteuid() + 1000)},
  };
  for (const auto& sid : sids) {
    SCOPED_TRACE(sid.empty() ? "no sid" : sid[1]);
    TempDir dir;
    testing::writeAll(dir / "tunnel.log", "old\n");
    std::vector<std::string> args = {"run", "--parent", "7", "--log", dir / "tunnel.log"};
    args.insert(args.end(), sid.begin(), sid.end());
    Outcome r = tunnel(args);
    // The answer is the same as with a good SID, so the old line left alone in the log is what
    // tells the two situations apart.
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "{\"error\":\"run: bad pipe name\",\"ok\":false}\n");
    EXPECT_EQ(testing::readAll(dir / "tunnel.log"), "old\n");
  }
}

TEST(Cli, StartedWithoutStandardHandlesItsOutputGoesNowhere) {
  TempDir dir;
  std::string log = dir / "tunnel.log";
  Outcome r = runProgram(
      TALVO_TUNNEL_BIN,
      {"run", "--parent", "3", "--sid", talvo::platform::userSid(geteuid()), "--log", log}, {}, "",
      true);
  EXPECT_EQ(r.code, 1);
  // The failure object must not land in the log, which would otherwise be
  // the first file opened and take the number of standard output.
  std::string text = testing::readAll(log);
  // The start line proves that the log was opened and written, so the next check does not pass
  // merely because the file is empty.
  EXPECT_NE(text.find("starting, parent=3"), std::string::npos) << text;
  EXPECT_EQ(text.find("\"ok\":false"), std::string::npos) << text;
}

TEST(Cli, KeyStoreThroughTheProgram) {
  TempDir dir;
  // Both variables point into the test's folder, so the sealing key is made there, at
  // talvo-seal/seal.key, and the user's own is neither used nor changed.
  std::vector<std::string> env = {"XDG_DATA_HOME=" + dir.path(), "HOME=" + dir.path()};
  std::string file = dir / "app.talvo.desktop/tunnel.key";
  Outcome first = tunnel({"key", "--file", file}, env);
  ASSERT_EQ(first.code, 0) << first.out;
  auto a = json::Out::parse(first.out);
  EXPECT_EQ(a["created"], true);
  EXPECT_TRUE(std::filesystem::exists(dir / "talvo-seal/seal.key"));

  Outcome second = tunnel({"key", "-file=" + file, "--reveal"}, env);
  auto b = json::Out::parse(second.out);
  // The second call finds the stored key: created turns false and the public key stays the same.
  // The flag is written with one dash and "=" this time, which must mean the same.
  EXPECT_EQ(b["created"], false);
  EXPECT_EQ(b["publicKey"], a["publicKey"]);
  auto priv = parseKey(b["privateKey"].get<std::string>());
  ASSERT_TRUE(priv);
  // Deriving the public key from the revealed private one shows that the two belong together, not
  // merely that both fields are filled.
  EXPECT_EQ(base64(publicOf(*priv)->data(), 32), a["publicKey"]);

  // The second round finds no file and must still answer ok, so forgetting can be repeated. Beside
  // --forget, --reveal adds nothing to the answer.
  for (int i = 0; i < 2; ++i) {
    Outcome f = tunnel({"key", "--forget", "--reveal", "--file", file}, env);
    EXPECT_EQ(f.out, "{\"ok\":true}\n");
    EXPECT_EQ(f.code, 0);
  }
  EXPECT_FALSE(std::filesystem::exists(file));
}

TEST(Cli, KeyRunsAtTheSameTimeAllAnswerTheStoredKey) {
  TempDir dir;
  std::vector<std::string> env = {"XDG_DATA_HOME=" + dir.path(), "HOME=" + dir.path()};
  std::string file = dir / "app.talvo.desktop/tunnel.key";
  std::vector<Started> runs;
  // All sixteen are started before the first is waited for, so they compete to create the same
  // file.
  for (int i = 0; i < 16; ++i)
    runs.push_back(startProgram(TALVO_TUNNEL_BIN, {"key", "--file", file}, env));
  std::vector<Outcome> done;
  for (auto& r : runs) done.push_back(r.finish());
  // One more run after the others have ended reads the key that stayed on disk; the sixteen
  // answers are then held against it.
  Outcome after = tunnel({"key", "--file", file}, env);
  ASSERT_EQ(after.code, 0) << after.out;
  const auto stored = json::Out::parse(after.out);
  EXPECT_EQ(stored["created"], false);
  int created = 0;
  for (const Outcome& r : done) {
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    const auto a = json::Out::parse(r.out);
    EXPECT_EQ(a["publicKey"], stored["publicKey"]) << "a run answered a key that is not stored";
    // The comparison adds 1 for a run that says it made the key and 0 otherwise. The sum must be
    // 1: the other fifteen have to answer the key they found instead of one of their own.
    created += a["created"] == true;
  }
  EXPECT_EQ(created, 1);
  // A key file made by a single run has the same 76 bytes further down, so the competing runs
  // neither cut the file short nor appended to it.
  EXPECT_EQ(testing::readAll(file).size(), 76u);
}

// A FIFO or a device node where the service reads or replaces a file: no
// hang, exit 1 with a clear error, and the node is still there.
TEST(Cli, WhatIsNotARegularFileIsRefusedAndLeftAlone) {
  TempDir dir;
  std::vector<std::string> env = {"XDG_DATA_HOME=" + dir.path(), "HOME=" + dir.path()};
  // A plain open of a FIFO for reading waits for a writer, and there is none here, so a program
  // that tried it would hang until the alarm ends it.
  ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
  std::vector<std::string> nodes = {dir / "fifo"};
  // A device node of our own (the null device's numbers), as root only; a
  // test must never point the program at the machine's own /dev/null.
  if (geteuid() == 0 && mknod((dir / "null").c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0) {
    nodes.push_back(dir / "null");
  }
  for (const std::string& node : nodes) {
    SCOPED_TRACE(node);
    for (const auto& args : {std::vector<std::string>{"key", "--file", node},
                             std::vector<std::string>{"key", "--forget", "--file", node},
                             std::vector<std::string>{"check-conf", node}}) {
      SCOPED_TRACE(args[1]);
      Outcome r = tunnel(args, env);
      EXPECT_EQ(r.code, 1) << r.out;
      EXPECT_NE(r.out.find(node + " is not a regular file"), std::string::npos) << r.out;
      struct stat st {};
      // lstat does not follow links, so a symbolic link put in the node's place would not pass for
      // the node itself.
      ASSERT_EQ(lstat(node.c_str(), &st), 0);
      EXPECT_TRUE(S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode)) << "the node was replaced";
    }
  }
  // An endless device is not read without limit.
  Outcome zero = tunnel({"check-conf", "/dev/zero"});
  EXPECT_EQ(zero.out, R"({"error":"read: /dev/zero is not a regular file","ok":false})"
                      "\n");
  // 2 << 20 is 2097152 bytes, or 2 MiB. The file is a regular one, so the refusal has to come from
  // its size.
  testing::writeAll(dir / "huge.conf", std::string(2 << 20, '#'));
  Outcome huge = tunnel({"check-conf", dir / "huge.conf"});
  EXPECT_EQ(huge.code, 1);
  EXPECT_NE(huge.out.find("is larger than"), std::string::npos) << huge.out;

  // A FIFO at the old shared temporary name is never opened.
  std::string file = dir / "app/tunnel.key";
  std::filesystem::create_directories(dir / "app");
  ASSERT_EQ(mkfifo((file + ".tmp").c_str(), 0600), 0);
  Outcome key = tunnel({"key", "--file", file}, env);
  EXPECT_EQ(key.code, 0) << key.out;
  EXPECT_EQ(testing::readAll(file).size(), 76u);
}

TEST(Cli, AnAnswerThatCannotBeWrittenIsAFailure) {
  TempDir dir;
  std::vector<std::string> env = {"XDG_DATA_HOME=" + dir.path(), "HOME=" + dir.path()};
  std::string file = dir / "app/tunnel.key";
  for (const auto& args :
       {std::vector<std::string>{"version"}, std::vector<std::string>{"key", "--file", file}}) {
    SCOPED_TRACE(args[0]);
    // /dev/full can be opened, but each write to it fails with ENOSPC, which gives the message
    // below. Even where the key was made, the caller has not learned the answer, so the run counts
    // as failed.
    Outcome r = startProgram(TALVO_TUNNEL_BIN, args, env, "", false, "/dev/full").finish();
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "write standard output: No space left on device\n");
  }
}

TEST(Cli, ASealingKeyOthersCanReadIsRefused) {
  TempDir dir;
  std::vector<std::string> env = {"XDG_DATA_HOME=" + dir.path(), "HOME=" + dir.path()};
  std::string file = dir / "app/tunnel.key";
  // This run creates the key file and the sealing key, and its success shows that the mode the
  // program gives the sealing key is one it accepts.
  ASSERT_EQ(tunnel({"key", "--file", file}, env).code, 0);
  const std::string blob = testing::readAll(file);
  const std::string sealKey = dir / "talvo-seal/seal.key";
  // All four go beyond 0600: 0644 lets group and others read, 0640 the group, 0604 the others, and
  // 0620 lets the group write. The last shows that a write bit counts as open too.
  for (mode_t mode : {0644, 0640, 0604, 0620}) {
    SCOPED_TRACE(mode);
    ASSERT_EQ(chmod(sealKey.c_str(), mode), 0);
    Outcome r = tunnel({"key", "--file", file}, env);
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.out.find("is open to other users"), std::string::npos) << r.out;
    EXPECT_EQ(testing::readAll(file), blob) << "the key file is left as it was";
  }
  ASSERT_EQ(chmod(sealKey.c_str(), 0600), 0);
  // Back at 0600 the same files work again, so the refusals depended on the mode alone and left
  // both keys usable.
  EXPECT_EQ(tunnel({"key", "--file", file}, env).code, 0);
}

// What check-conf lets through must also pass the engine's checks at start.
TEST(Cli, CheckConfAppliesTheEnginesChecks) {
  TempDir dir;
  Key32 own, peer;
  // Fixed bytes stand for two different keys. The public key of own is worked out for the last
  // case, where a configuration names the device itself as its peer.
  own.fill(3);
  peer.fill(4);
  const Key32 ownPublic = *publicOf(own);
  const std::string head =
      "[Interface]\nPrivateKey = " + base64(own.data(), 32) + "\nAddress = 10.66.0.2\n";
  const std::string peerKey = "[Peer]\nPublicKey = " + base64(peer.data(), 32) + "\n";
  const std::string endpoint = "Endpoint = 127.0.0.1:51820\n";
  // Each case spoils one setting of an otherwise whole configuration: 99999999 lies above 65535,
  // the range 5-1 ends below its start, and the zone names an interface that should not exist.
  struct Case {
    const char* what;
    std::string conf;
    const char* error;
  } cases[] = {
      {"keepalive", head + peerKey + endpoint + "PersistentKeepalive = 99999999\n",
       "conf: persistent_keepalive_interval: not a number of seconds from 0 to 65535"},
      {"junk count", head + "Jc = 9999999999\n" + peerKey + endpoint, "conf: jc"},
      {"header range", head + "H1 = 5-1\n" + peerKey + endpoint, "conf: h1"},
      {"zone", head + peerKey + "Endpoint = [fe80::1%nosuchif0]:51820\n", "unknown zone"},
      {"own key", head + "[Peer]\nPublicKey = " + base64(ownPublic.data(), 32) + "\n" + endpoint,
       "conf: public_key: a peer cannot have the device's own key"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing::writeAll(dir / "t.conf", c.conf);
    Outcome r = tunnel({"check-conf", dir / "t.conf"});
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.out.find(c.error), std::string::npos) << r.out;
  }
  // The same pieces with values in range, Jmin 40 below Jmax 70, must pass, so the errors above
  // come from the spoiled lines and not from the common parts.
  testing::writeAll(dir / "t.conf", head + "Jc = 3\nJmin = 40\nJmax = 70\n" + peerKey + endpoint);
  Outcome good = tunnel({"check-conf", dir / "t.conf"});
  EXPECT_EQ(good.code, 0) << good.out;
}

TEST(Cli, CheckConf) {
  TempDir dir;
  Key32 k, p;
  k.fill(3);
  p.fill(4);
  std::string key = base64(k.data(), k.size());
  std::string peer = base64(p.data(), p.size());
  testing::writeAll(dir / "t.conf",
                    "[Interface]\nPrivateKey = " + key +
                        "\nAddress = 10.66.0.2/32\nDNS = 10.66.0.1, ::1\n"
                        "MTU = 1380\nJc = 4\nJmin = 40\nJmax = 70\nH4 = 9-12\nI1 = <r 16>\n\n"
                        "[Peer]\nPublicKey = " +
                        peer + "\nEndpoint = [::1]:51820\nAllowedIPs = 0.0.0.0/0\n");
  Outcome r = tunnel({"check-conf", dir / "t.conf"});
  // The address loses its /32, the DNS line becomes an array, and awg lists in lower case which of
  // those settings are present, without their values. The private key does not appear in the
  // answer.
  EXPECT_EQ(
      r.out,
      R"({"address":"10.66.0.2","awg":["jc","jmin","jmax","h4","i1"],"dns":["10.66.0.1","::1"],)"
      R"("endpoint":"[::1]:51820","mtu":1380,"ok":true})"
      "\n");
  EXPECT_EQ(r.code, 0);

  testing::writeAll(dir / "plain.conf", "[Interface]\nPrivateKey = " + key +
                                            "\nAddress = 10.66.0.2\n[Peer]\nPublicKey = " + peer +
                                            "\nEndpoint = 127.0.0.1:1\n");
  r = tunnel({"check-conf", dir / "plain.conf"});
  EXPECT_EQ(
      r.out,
      R"({"address":"10.66.0.2","awg":[],"dns":["1.1.1.1"],"endpoint":"127.0.0.1:1","mtu":1280,"ok":true})"
      "\n");

  r = tunnel({"check-conf", dir / "missing.conf"});
  EXPECT_EQ(r.code, 1);
  // rfind from position 0 can match only at the start, so this tests a prefix and leaves the
  // wording after "read: " open.
  EXPECT_EQ(r.out.rfind(R"({"error":"read: )", 0), 0u) << r.out;

  // check-conf has no flags: "-x" names a file (which does not exist here).
  r = tunnel({"check-conf", "-x"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out.rfind(R"({"error":"read: )", 0), 0u) << r.out;
  // Had "-x" been taken for a flag, a usage text would stand here.
  EXPECT_EQ(r.err, "");

  testing::writeAll(dir / "bad.conf", "[Interface]\nMTU = big\n");
  r = tunnel({"check-conf", dir / "bad.conf"});
  // The file also lacks its keys and its peer, yet the number that cannot be read is what the
  // answer names.
  EXPECT_EQ(r.out, R"({"error":"conf: mtu: invalid integer \"big\"","ok":false})"
                   "\n");
  EXPECT_EQ(r.code, 1);
}

#ifdef TALVO_TUNNEL_TESTBUILD_BIN

// A one-connection server on the pipe transport in a private folder.
struct PipeServer {
  TempDir root;
  // After the fixed prefix come 24 letters and at most eight digits, as the remainder is below
  // 100000000. That bounds the length of the name while the process id keeps test programs apart.
  std::string name =
      "\\\\.\\pipe\\talvo-tunnel-" + std::string(24, 'a') + std::to_string(getpid() % 100000000);
  std::unique_ptr<talvo::platform::PipeListener> listener;
  std::thread thread;
  std::string received;

  // Listens before the thread starts, so a client launched right after construction finds the
  // pipe. The thread takes the connection, reads one line into received and then lets serve
  // answer.
  explicit PipeServer(std::function<void(talvo::platform::PipeConn&)> serve) {
    auto listening = talvo::platform::PipeListener::listen(name, geteuid(), root.path());
    EXPECT_TRUE(listening) << listening.error().text;
    if (listening) listener = std::move(listening).value();
    // serve is copied because the parameter is gone once the constructor returns; this stays valid
    // because the destructor joins the thread before the members go.
    thread = std::thread([this, serve] {
      if (!listener) return;
      // The limits, 20 seconds for a client to come and 10 for the exchange, keep a failed test
      // from holding the join in finish() forever.
      auto c = listener->accept(talvo::platform::PipeClock::now() + std::chrono::seconds(20));
      if (!c) return;
      c->setDeadline(talvo::platform::PipeClock::now() + std::chrono::seconds(10));
      if (auto line = c->readLine()) received = *line;
      serve(*c);
    });
  }
  // The thread uses the listener, so it is joined before the listener is closed.
  ~PipeServer() {
    finish();
    if (listener) listener->close();
  }
  // What the server read, once its thread has ended (the thread writes it).
  const std::string& receivedLine() {
    finish();
    return received;
  }
  void finish() {
    // After the first join the thread is no longer joinable, so receivedLine() and the destructor
    // can both come through here.
    if (thread.joinable()) thread.join();
  }
  // The order is relied on: the test with a wrong server user replaces entry 1, the expected user
  // id.
  std::vector<std::string> env() const {
    return {"TALVO_TEST_PIPE_ROOT=" + root.path(),
            "TALVO_TEST_PIPE_SERVER_UID=" + std::to_string(geteuid())};
  }
};

Outcome call(const PipeServer& s, const std::string& request) {
  return runProgram(TALVO_TUNNEL_TESTBUILD_BIN, {"call", "--pipe", s.name, request}, s.env());
}

TEST(CliCall, PrintsTheReplyLineAsReceived) {
  // Two lines are sent and one is printed, since the reply ends at its first newline. The last
  // check shows that call adds a newline to the request.
  PipeServer s([](talvo::platform::PipeConn& c) { c.writeAll("{\"ok\":true}\nnot this\n"); });
  Outcome r = call(s, "{\"cmd\":\"status\"}");
  EXPECT_EQ(r.out, "{\"ok\":true}\n");
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(s.receivedLine(), "{\"cmd\":\"status\"}\n");
}

TEST(CliCall, LongReplyWithoutNewline) {
  std::string reply(10000, 'r');
  // The reply is taken by reference, so it must be declared before the server, whose destructor
  // joins the thread. With no newline in the 10000 bytes, the end of the connection ends the
  // reply, and nothing is added to it.
  PipeServer s([&](talvo::platform::PipeConn& c) { c.writeAll(reply); });
  Outcome r = call(s, "not json at all");
  EXPECT_EQ(r.out, reply);
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(s.receivedLine(), "not json at all\n");
}

TEST(CliCall, NoReply) {
  // The server has read the request and leaves without a word, so the client sees an ordinary end
  // of file; the next test leaves the request unread and gets a reset.
  PipeServer s([](talvo::platform::PipeConn&) {});
  Outcome r = call(s, "{}");
  EXPECT_EQ(r.out, R"({"error":"read: EOF","ok":false})"
                   "\n");
  EXPECT_EQ(r.code, 1);
}

// A server that closes with the request unread resets the connection: the
// failure names the read once, with the system's message.
TEST(CliCall, AResetNamesTheReadOnce) {
  TempDir root;
  const std::string name = "\\\\.\\pipe\\talvo-tunnel-00ee";
  auto listener = talvo::platform::PipeListener::listen(name, geteuid(), root.path());
  ASSERT_TRUE(listener) << listener.error().text;
  // PipeServer does not serve here because its thread reads the request before anything else, and
  // this case needs it left unread.
  std::thread server([&] {
    auto c = (*listener)->accept(talvo::platform::PipeClock::now() + std::chrono::seconds(20));
    if (!c) return;
    pollfd p{c->fd(), POLLIN, 0};
    // Waiting for the data matters: if the server closed before the request arrived, the client
    // could fail in its write instead of its read.
    poll(&p, 1, 10000);  // the request is there; leaving it unread resets
  });
  Outcome r = runProgram(TALVO_TUNNEL_TESTBUILD_BIN, {"call", "--pipe", name, "{}"},
                         {"TALVO_TEST_PIPE_ROOT=" + root.path(),
                          "TALVO_TEST_PIPE_SERVER_UID=" + std::to_string(geteuid())});
  server.join();
  EXPECT_EQ(r.out, R"({"error":"read: Connection reset by peer","ok":false})"
                   "\n");
  EXPECT_EQ(r.code, 1);
}

TEST(CliCall, NoServer) {
  // An empty folder of the test's own as pipe root, so the missing pipe does not depend on what
  // runs on the machine.
  TempDir root;
  Outcome r = runProgram(TALVO_TUNNEL_TESTBUILD_BIN,
                         {"call", "--pipe", "\\\\.\\pipe\\talvo-tunnel-00ff", "{}"},
                         {"TALVO_TEST_PIPE_ROOT=" + root.path()});
  EXPECT_EQ(r.out, R"({"error":"dial: pipe not found","ok":false})"
                   "\n");
  EXPECT_EQ(r.code, 1);
}

TEST(CliCall, RefusesAServerThatIsNotTheExpectedUser) {
  PipeServer s([](talvo::platform::PipeConn&) {});
  auto env = s.env();
  // One above the real user id, so the server is there but belongs to someone other than expected.
  // The client has to notice before it sends the request, which carries a private key.
  env[1] = "TALVO_TEST_PIPE_SERVER_UID=" + std::to_string(geteuid() + 1);
  Outcome r = runProgram(TALVO_TUNNEL_TESTBUILD_BIN,
                         {"call", "--pipe", s.name, "{\"privateKey\":\"secret\"}"}, env);
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out.rfind(R"({"error":"dial: pipe server is not trusted)", 0), 0u) << r.out;
  EXPECT_EQ(s.receivedLine(), "");  // nothing was sent
}

TEST(CliCall, ShippedProgramIgnoresTheTestVariables) {
  PipeServer s([](talvo::platform::PipeConn& c) { c.writeAll("{}\n"); });
  // The variables would lead the test build to this server. A dial error shows that the ordinary
  // build did not follow them; the rest of the message is left open.
  Outcome r = runProgram(TALVO_TUNNEL_BIN, {"call", "--pipe", s.name, "{}"}, s.env());
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out.rfind(R"({"error":"dial: )", 0), 0u) << r.out;
  // Let the server's accept end: connect once from here.
  talvo::platform::DialOptions o{s.root.path(), geteuid()};
  auto c = talvo::platform::dialPipe(s.name, std::chrono::seconds(1), o);
  // The empty line ends the server's readLine too. Without this visit the destructor's join could
  // wait out the 20 seconds of accept, and without the line the deadline on the connection.
  if (c) c->writeAll("\n");
}

#endif

}  // namespace
}  // namespace tunnel
