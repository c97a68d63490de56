#include "platform/pipe.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

namespace talvo::platform {
namespace {

using namespace std::chrono_literals;

// A private pipe folder for one test, removed at the end.
struct PipeRoot {
  std::string path;
  PipeRoot() {
    std::string tmpl = "/tmp/talvo-pipe-" + std::to_string(getpid()) + "-XXXXXX";
    path = mkdtemp(tmpl.data());
  }
  ~PipeRoot() { std::filesystem::remove_all(path); }
};

std::string pipeName(const std::string& tail) { return std::string(kPipePrefix) + tail; }
const std::string kName = pipeName("0123456789abcdef0123456789abcdef");

TEST(PipeName, Mapping) {
  EXPECT_EQ(pipeSocketPath(kName), "/run/talvo/talvo-tunnel-0123456789abcdef0123456789abcdef");
  EXPECT_EQ(pipeSocketPath(pipeName("")), "/run/talvo/talvo-tunnel-");
  EXPECT_EQ(pipeSocketPath(kName, "/tmp/x"),
            "/tmp/x/talvo-tunnel-0123456789abcdef0123456789abcdef");
  for (std::string bad : {pipeName("../../etc/passwd"), pipeName("ABCDEF"), pipeName("ab/cd"),
                          pipeName("ab cd"), pipeName("ab\ncd"), pipeName(std::string(65, 'a')),
                          std::string("\\\\.\\pipe\\other-00"), std::string("talvo-tunnel-00"),
                          std::string("\\\\.\\pipe\\talvo-tunnel"), std::string("")}) {
    EXPECT_FALSE(pipeSocketPath(bad)) << bad;
  }
  EXPECT_TRUE(pipeSocketPath(pipeName(std::string(64, 'f'))));
  // A folder so long that the socket path would not fit is refused too.
  EXPECT_FALSE(pipeSocketPath(kName, "/" + std::string(80, 'd')));
}

TEST(PipeTransport, ExchangeWithPeerCredentials) {
  PipeRoot root;
  PipeError err;
  auto l = PipeListener::listen(kName, geteuid(), err, root.path);
  ASSERT_TRUE(l) << err.text;
  struct stat st {};
  ASSERT_EQ(lstat(l->path().c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_uid, geteuid());

  std::optional<PeerCred> seenByServer;
  std::string request;
  std::thread server([&] {
    PipeError e;
    PipeConn c = l->accept(e, PipeClock::now() + 5s);
    ASSERT_TRUE(c.valid()) << e.text;
    seenByServer = c.peer();
    c.setDeadline(PipeClock::now() + 5s);
    EXPECT_FALSE(c.readLine(request, 16));
    EXPECT_FALSE(c.writeAll("{\"ok\":true}\n"));
  });
  PipeConn c = dialPipe(kName, 1s, err, {root.path, geteuid()});
  ASSERT_TRUE(c.valid()) << err.text;
  auto serverCred = c.peer();
  std::string longLine(100 * 1024, 'x');
  EXPECT_FALSE(c.writeAll(longLine + "\n"));
  std::string reply;
  EXPECT_FALSE(c.readLine(reply));
  server.join();
  EXPECT_EQ(reply, "{\"ok\":true}\n");
  EXPECT_EQ(request, longLine + "\n");  // read whole through a small buffer
  ASSERT_TRUE(seenByServer && serverCred);
  EXPECT_EQ(seenByServer->pid, getpid());
  EXPECT_EQ(seenByServer->uid, geteuid());
  EXPECT_EQ(serverCred->pid, getpid());
  EXPECT_EQ(serverCred->uid, geteuid());

  l->close();
  EXPECT_FALSE(std::filesystem::exists(pipeSocketPath(kName, root.path).value()));
}

TEST(PipeTransport, ClientPidOfAnotherProcess) {
  PipeRoot root;
  PipeError err;
  auto l = PipeListener::listen(kName, geteuid(), err, root.path);
  ASSERT_TRUE(l) << err.text;
  pid_t child = fork();
  if (child == 0) {
    PipeError e;
    PipeConn c = dialPipe(kName, 2s, e, {root.path, geteuid()});
    if (!c.valid()) _exit(3);
    c.writeAll("hello");
    c.closeWrite();
    std::string line;
    c.readLine(line);
    _exit(0);
  }
  PipeConn c = l->accept(err, PipeClock::now() + 5s);
  ASSERT_TRUE(c.valid()) << err.text;
  EXPECT_EQ(c.peer()->pid, child);
  std::string line;
  EXPECT_FALSE(c.readLine(line));
  EXPECT_EQ(line, "hello");  // a line ended by the client's half-close
  c.close();
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(PipeTransport, TimeOuts) {
  PipeRoot root;
  PipeError err;
  auto l = PipeListener::listen(kName, geteuid(), err, root.path);
  ASSERT_TRUE(l);

  // Accept with a deadline and nobody connecting.
  auto t0 = PipeClock::now();
  PipeConn none = l->accept(err, t0 + 100ms);
  EXPECT_FALSE(none.valid());
  EXPECT_EQ(err.code, PipeErrc::Timeout);
  EXPECT_GE(PipeClock::now() - t0, 100ms);

  // A read past the connection's deadline fails.
  PipeConn c = dialPipe(kName, 1s, err, {root.path, geteuid()});
  ASSERT_TRUE(c.valid());
  PipeConn s = l->accept(err, PipeClock::now() + 1s);
  ASSERT_TRUE(s.valid());
  s.setDeadline(PipeClock::now() + 100ms);
  std::string line;
  PipeError r = s.readLine(line);
  EXPECT_EQ(r.code, PipeErrc::Timeout);
  EXPECT_EQ(r.text, "i/o timeout");

  // A write that cannot proceed fails at the deadline too.
  s.setDeadline(PipeClock::now() + 200ms);
  PipeError w = s.writeAll(std::string(64 << 20, 'w'));
  EXPECT_EQ(w.code, PipeErrc::Timeout);

  // Closing from another thread ends a waiting accept.
  std::thread closer([&] {
    std::this_thread::sleep_for(50ms);
    l->close();
  });
  PipeConn after = l->accept(err);
  closer.join();
  EXPECT_FALSE(after.valid());
  EXPECT_EQ(err.code, PipeErrc::Closed);
}

TEST(PipeTransport, DialFailures) {
  PipeRoot root;
  PipeError err;
  auto t0 = PipeClock::now();
  PipeConn c = dialPipe(kName, 5s, err, {root.path, geteuid()});
  EXPECT_FALSE(c.valid());
  EXPECT_EQ(err.code, PipeErrc::NotFound);
  EXPECT_LT(PipeClock::now() - t0, 1s);  // at once, not after the wait

  c = dialPipe(pipeName("zz"), 1s, err, {root.path, geteuid()});
  EXPECT_EQ(err.code, PipeErrc::BadName);

  // A server of another uid than expected gets nothing.
  auto l = PipeListener::listen(kName, geteuid(), err, root.path);
  ASSERT_TRUE(l);
  c = dialPipe(kName, 1s, err, {root.path, geteuid() + 1});
  EXPECT_FALSE(c.valid());
  EXPECT_EQ(err.code, PipeErrc::Untrusted);
  PipeConn s = l->accept(err, PipeClock::now() + 1s);
  ASSERT_TRUE(s.valid());
  std::string line;
  EXPECT_EQ(s.readLine(line).code, PipeErrc::Eof);
}

TEST(PipeTransport, BusyQueueTimesOut) {
  PipeRoot root;
  PipeError err;
  auto l = PipeListener::listen(kName, geteuid(), err, root.path);
  ASSERT_TRUE(l);
  // Fill the listener's queue without accepting.
  std::vector<PipeConn> held;
  for (int i = 0; i < 64; ++i) {
    PipeConn c = dialPipe(kName, 0ms, err, {root.path, geteuid()});
    if (!c.valid()) break;
    held.push_back(std::move(c));
  }
  ASSERT_EQ(err.code, PipeErrc::Busy) << err.text;
  auto t0 = PipeClock::now();
  PipeConn c = dialPipe(kName, 200ms, err, {root.path, geteuid()});
  EXPECT_FALSE(c.valid());
  EXPECT_EQ(err.code, PipeErrc::Busy);
  EXPECT_GE(PipeClock::now() - t0, 200ms);
  // Once the server takes a connection the next dial gets through.
  PipeConn s = l->accept(err, PipeClock::now() + 1s);
  ASSERT_TRUE(s.valid());
  c = dialPipe(kName, 2s, err, {root.path, geteuid()});
  EXPECT_TRUE(c.valid()) << err.text;
}

TEST(PipeTransport, ListenRefusesAnUnsafeFolderOrATakenName) {
  PipeRoot root;
  PipeError err;
  std::string open = root.path + "/open";
  std::filesystem::create_directory(open);
  chmod(open.c_str(), 0777);
  EXPECT_FALSE(PipeListener::listen(kName, geteuid(), err, open));
  EXPECT_EQ(err.code, PipeErrc::Untrusted);

  std::string link = root.path + "/link";
  std::filesystem::create_directory_symlink(root.path, link);
  EXPECT_FALSE(PipeListener::listen(kName, geteuid(), err, link));

  EXPECT_FALSE(PipeListener::listen(pipeName("x/y"), geteuid(), err, root.path));
  EXPECT_EQ(err.code, PipeErrc::BadName);

  auto first = PipeListener::listen(kName, geteuid(), err, root.path);
  ASSERT_TRUE(first);
  EXPECT_FALSE(PipeListener::listen(kName, geteuid(), err, root.path));
  EXPECT_EQ(err.sys, EADDRINUSE);
  first->close();
  // A stale socket left behind by a dead server is replaced.
  auto second = PipeListener::listen(kName, geteuid(), err, root.path);
  EXPECT_TRUE(second) << err.text;

  // The folder is created when missing, and no bind folder is left over.
  std::string fresh = root.path + "/fresh";
  auto third = PipeListener::listen(kName, geteuid(), err, fresh);
  ASSERT_TRUE(third) << err.text;
  size_t entries = 0;
  for (auto& e : std::filesystem::directory_iterator(fresh))
    entries += e.path().filename().string().rfind(".bind", 0) == 0;
  EXPECT_EQ(entries, 0u);
}

TEST(PipeTransport, OtherUsersCannotConnect) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  PipeRoot root;
  PipeError err;
  const uid_t owner = 61234, stranger = 61235;
  chmod(root.path.c_str(), 0755);  // as /run/talvo: everyone may look up names in it
  auto l = PipeListener::listen(kName, owner, err, root.path);
  ASSERT_TRUE(l) << err.text;
  auto tryAs = [&](uid_t uid) {
    pid_t child = fork();
    if (child == 0) {
      if (setuid(uid) != 0) _exit(9);
      PipeError e;
      PipeConn c = dialPipe(kName, 500ms, e, {root.path, 0});
      _exit(c.valid() ? 0 : (e.code == PipeErrc::System && e.sys == EACCES ? 1 : 2));
    }
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  };
  EXPECT_EQ(tryAs(owner), 0);
  EXPECT_EQ(tryAs(stranger), 1);
}

}  // namespace
}  // namespace talvo::platform

namespace talvo::platform {
namespace {

TEST(PipeTransport, NothingMovesAfterTheDeadline) {
  PipeRoot root;
  PipeError err;
  auto l = PipeListener::listen(kName, geteuid(), err, root.path);
  ASSERT_TRUE(l);
  PipeConn c = dialPipe(kName, 1s, err, {root.path, geteuid()});
  PipeConn s = l->accept(err, PipeClock::now() + 1s);
  ASSERT_TRUE(c.valid() && s.valid());
  EXPECT_FALSE(c.writeAll("ready\n"));
  std::this_thread::sleep_for(20ms);
  s.setDeadline(PipeClock::now() - 1ms);
  std::string line;
  EXPECT_EQ(s.readLine(line).code, PipeErrc::Timeout);  // even with bytes waiting
  EXPECT_EQ(s.writeAll("x").code, PipeErrc::Timeout);
  s.clearDeadline();
  EXPECT_FALSE(s.readLine(line));
  EXPECT_EQ(line, "ready\n");
}

}  // namespace
}  // namespace talvo::platform
