/*
 * Exercises the local pipe transport over real Unix sockets: a pipe name is mapped to a socket
 * path, a listener binds it, and dialPipe connects and checks the server's uid. Each transport
 * test has its own temporary folder, so they can share one pipe name. A dial completes once the
 * connection is queued, which lets many tests dial and then accept in a single thread. Calls that
 * return an Error are true on failure, whereas results are true on success.
 */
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
    // mkdtemp fills in the X's in place, hence the non-const data(), and creates the folder with
    // mode 0700.
    path = mkdtemp(tmpl.data());
  }
  ~PipeRoot() { std::filesystem::remove_all(path); }
};

// The tail is not checked here, so tests can also build names that must be refused.
std::string pipeName(const std::string& tail) { return std::string(kPipePrefix) + tail; }
const std::string kName = pipeName("0123456789abcdef0123456789abcdef");

TEST(PipeName, Mapping) {
  EXPECT_EQ(pipeSocketPath(kName), "/run/talvo/talvo-tunnel-0123456789abcdef0123456789abcdef");
  EXPECT_EQ(pipeSocketPath(pipeName("")), "/run/talvo/talvo-tunnel-");
  EXPECT_EQ(pipeSocketPath(kName, "/tmp/x"),
            "/tmp/x/talvo-tunnel-0123456789abcdef0123456789abcdef");
  // After the prefix only lowercase hex digits may follow, which keeps slashes and dots out of the
  // path. The last entries have a wrong or incomplete prefix.
  for (std::string bad : {pipeName("../../etc/passwd"), pipeName("ABCDEF"), pipeName("ab/cd"),
                          pipeName("ab cd"), pipeName("ab\ncd"), pipeName(std::string(65, 'a')),
                          std::string("\\\\.\\pipe\\other-00"), std::string("talvo-tunnel-00"),
                          std::string("\\\\.\\pipe\\talvo-tunnel"), std::string("")}) {
    EXPECT_FALSE(pipeSocketPath(bad)) << bad;
  }
  // 64 digits is the longest tail taken. With /run/talvo/ and talvo-tunnel- the path has 88
  // characters, which fits the 108 bytes of a Linux socket address; the long folder below gives
  // 127 with just 32 digits.
  EXPECT_TRUE(pipeSocketPath(pipeName(std::string(64, 'f'))));
  // A folder so long that the socket path would not fit is refused too.
  EXPECT_FALSE(pipeSocketPath(kName, "/" + std::string(80, 'd')));
}

TEST(PipeTransport, ExchangeWithPeerCredentials) {
  PipeRoot root;
  auto l = PipeListener::listen(kName, geteuid(), root.path);
  ASSERT_TRUE(l) << l.error().text;
  struct stat st {};
  // lstat does not follow links, so the path itself must be the socket.
  ASSERT_EQ(lstat((*l)->path().c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  // Connecting to a socket file on Linux needs write permission, so 0600 keeps out users other
  // than the owner, root aside.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_uid, geteuid());

  std::optional<PeerCred> seenByServer;
  std::string request;
  // The server reads in its own thread so the client's long write can finish whatever the socket
  // buffers hold. A failed ASSERT in here leaves only the lambda; seenByServer then stays empty
  // and is caught after the join.
  std::thread server([&] {
    auto c = (*l)->accept(PipeClock::now() + 5s);
    ASSERT_TRUE(c) << c.error().text;
    seenByServer = c->peer();
    c->setDeadline(PipeClock::now() + 5s);
    auto got = c->readLine(16);
    EXPECT_TRUE(got) << got.error().text;
    if (got) request = *got;
    EXPECT_FALSE(c->writeAll("{\"ok\":true}\n"));
  });
  auto c = dialPipe(kName, 1s, {root.path, geteuid()});
  ASSERT_TRUE(c) << c.error().text;
  auto serverCred = c->peer();
  std::string longLine(100 * 1024, 'x');
  EXPECT_FALSE(c->writeAll(longLine + "\n"));
  auto reply = c->readLine();
  // The join must come before request and seenByServer are read, as the server thread writes both.
  server.join();
  ASSERT_TRUE(reply) << reply.error().text;
  EXPECT_EQ(*reply, "{\"ok\":true}\n");
  EXPECT_EQ(request, longLine + "\n");  // read whole through a small buffer
  ASSERT_TRUE(seenByServer && serverCred);
  // Client and server are threads of one process, so both ends report the same pid.
  EXPECT_EQ(seenByServer->pid, getpid());
  EXPECT_EQ(seenByServer->uid, geteuid());
  EXPECT_EQ(serverCred->pid, getpid());
  EXPECT_EQ(serverCred->uid, geteuid());

  (*l)->close();
  EXPECT_FALSE(std::filesystem::exists(pipeSocketPath(kName, root.path).value()));
}

TEST(PipeTransport, ClientPidOfAnotherProcess) {
  PipeRoot root;
  auto l = PipeListener::listen(kName, geteuid(), root.path);
  ASSERT_TRUE(l) << l.error().text;
  pid_t child = fork();
  if (child == 0) {
    auto c = dialPipe(kName, 2s, {root.path, geteuid()});
    // The child leaves through _exit so that it never runs the PipeRoot destructor, which would
    // delete the folder under the parent. Status 3 marks a failed dial.
    if (!c) _exit(3);
    c->writeAll("hello");
    c->closeWrite();
    // Keeps the child alive until the parent closes its end.
    c->readLine();
    _exit(0);
  }
  auto c = (*l)->accept(PipeClock::now() + 5s);
  ASSERT_TRUE(c) << c.error().text;
  EXPECT_EQ(c->peer()->pid, child);
  auto line = c->readLine();
  ASSERT_TRUE(line) << line.error().text;
  EXPECT_EQ(*line, "hello");  // a line ended by the client's half-close
  // Must come before waitpid: the child is still waiting in readLine, and the two would otherwise
  // wait for each other.
  c->close();
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(PipeTransport, TimeOuts) {
  PipeRoot root;
  auto l = PipeListener::listen(kName, geteuid(), root.path);
  ASSERT_TRUE(l);

  // Accept with a deadline and nobody connecting.
  auto t0 = PipeClock::now();
  // Deadlines are points in time, not durations, so the elapsed time can be measured from the same
  // t0.
  auto none = (*l)->accept(t0 + 100ms);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().code, Errc::Timeout);
  EXPECT_GE(PipeClock::now() - t0, 100ms);

  // A read past the connection's deadline fails.
  auto c = dialPipe(kName, 1s, {root.path, geteuid()});
  ASSERT_TRUE(c);
  auto s = (*l)->accept(PipeClock::now() + 1s);
  ASSERT_TRUE(s);
  s->setDeadline(PipeClock::now() + 100ms);
  auto r = s->readLine();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, Errc::Timeout);
  EXPECT_EQ(r.error().text, "i/o timeout");

  // A write that cannot proceed fails at the deadline too.
  s->setDeadline(PipeClock::now() + 200ms);
  // 64 MiB is far more than the socket buffers take, and the client never reads, so the write has
  // to stall.
  Error w = s->writeAll(std::string(64 << 20, 'w'));
  EXPECT_EQ(w.code, Errc::Timeout);

  // Closing from another thread ends a waiting accept.
  std::thread closer([&] {
    std::this_thread::sleep_for(50ms);
    (*l)->close();
  });
  // No deadline is given, so only the close from the other thread can end this call.
  auto after = (*l)->accept();
  closer.join();
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().code, Errc::Closed);
}

TEST(PipeTransport, DialFailures) {
  PipeRoot root;
  auto t0 = PipeClock::now();
  auto c = dialPipe(kName, 5s, {root.path, geteuid()});
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().code, Errc::NotFound);
  // The wait given to dialPipe is spent on a busy server, not on a missing socket.
  EXPECT_LT(PipeClock::now() - t0, 1s);  // at once, not after the wait

  c = dialPipe(pipeName("zz"), 1s, {root.path, geteuid()});
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().code, Errc::Invalid);

  // A server of another uid than expected gets nothing.
  auto l = PipeListener::listen(kName, geteuid(), root.path);
  ASSERT_TRUE(l);
  c = dialPipe(kName, 1s, {root.path, geteuid() + 1});
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().code, Errc::Untrusted);
  // The refused dial had already connected, so the server still gets a connection; it ends without
  // a byte having been sent.
  auto s = (*l)->accept(PipeClock::now() + 1s);
  ASSERT_TRUE(s);
  auto line = s->readLine();
  ASSERT_FALSE(line);
  EXPECT_EQ(line.error().code, Errc::Eof);
}

TEST(PipeTransport, BusyQueueTimesOut) {
  PipeRoot root;
  auto l = PipeListener::listen(kName, geteuid(), root.path);
  ASSERT_TRUE(l);
  // Fill the listener's queue without accepting.
  std::vector<PipeConn> held;
  Error err;
  for (int i = 0; i < 64; ++i) {
    // A zero wait makes a full queue show up as Busy at once. If all 64 dials succeeded, err would
    // stay unset and the assertion after the loop would fail.
    auto c = dialPipe(kName, 0ms, {root.path, geteuid()});
    if (!c) {
      err = c.error();
      break;
    }
    held.push_back(std::move(c).value());
  }
  ASSERT_EQ(err.code, Errc::Busy) << err.text;
  auto t0 = PipeClock::now();
  auto c = dialPipe(kName, 200ms, {root.path, geteuid()});
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().code, Errc::Busy);
  // A busy dial must use up its whole wait before it gives up.
  EXPECT_GE(PipeClock::now() - t0, 200ms);
  // Once the server takes a connection the next dial gets through.
  auto s = (*l)->accept(PipeClock::now() + 1s);
  ASSERT_TRUE(s);
  c = dialPipe(kName, 2s, {root.path, geteuid()});
  EXPECT_TRUE(c) << c.error().text;
}

TEST(PipeTransport, ListenRefusesAnUnsafeFolderOrATakenName) {
  PipeRoot root;
  std::string open = root.path + "/open";
  std::filesystem::create_directory(open);
  // chmod ignores the umask, so the folder really is open to everyone.
  chmod(open.c_str(), 0777);
  auto l = PipeListener::listen(kName, geteuid(), open);
  ASSERT_FALSE(l);
  EXPECT_EQ(l.error().code, Errc::Untrusted);

  std::string link = root.path + "/link";
  // The target is a folder that listen accepts further down, so it is the link that gets refused.
  std::filesystem::create_directory_symlink(root.path, link);
  EXPECT_FALSE(PipeListener::listen(kName, geteuid(), link));

  l = PipeListener::listen(pipeName("x/y"), geteuid(), root.path);
  ASSERT_FALSE(l);
  EXPECT_EQ(l.error().code, Errc::Invalid);

  auto first = PipeListener::listen(kName, geteuid(), root.path);
  ASSERT_TRUE(first);
  l = PipeListener::listen(kName, geteuid(), root.path);
  ASSERT_FALSE(l);
  // While the first listener is live, its name cannot be taken over.
  EXPECT_EQ(l.error().sys, EADDRINUSE);
  (*first)->close();
  // A stale socket left behind by a dead server is replaced.
  auto second = PipeListener::listen(kName, geteuid(), root.path);
  EXPECT_TRUE(second) << second.error().text;

  // The folder is created when missing, and no bind folder is left over.
  std::string fresh = root.path + "/fresh";
  auto third = PipeListener::listen(kName, geteuid(), fresh);
  ASSERT_TRUE(third) << third.error().text;
  size_t entries = 0;
  // rfind from position 0 is a prefix test, and its true or false is added as 1 or 0.
  for (auto& e : std::filesystem::directory_iterator(fresh))
    entries += e.path().filename().string().rfind(".bind", 0) == 0;
  EXPECT_EQ(entries, 0u);
}

TEST(PipeTransport, OtherUsersCannotConnect) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  PipeRoot root;
  const uid_t owner = 61234, stranger = 61235;
  // mkdtemp's 0700 would stop both users at the folder; opened up, the socket's own mode decides.
  chmod(root.path.c_str(), 0755);  // as /run/talvo: everyone may look up names in it
  auto l = PipeListener::listen(kName, owner, root.path);
  ASSERT_TRUE(l) << l.error().text;
  // Runs a dial as uid in a child, since root cannot take its identity back after setuid. Gives 0
  // for connected, 1 for denied with EACCES, 2 for another error, 9 if setuid failed and -1 if the
  // child did not exit normally.
  auto tryAs = [&](uid_t uid) {
    pid_t child = fork();
    if (child == 0) {
      if (setuid(uid) != 0) _exit(9);
      // The expected server uid is 0 because the listener belongs to the parent, which runs as
      // root.
      auto c = dialPipe(kName, 500ms, {root.path, 0});
      if (c) _exit(0);
      _exit(c.error().code == Errc::Denied && c.error().sys == EACCES ? 1 : 2);
    }
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  };
  EXPECT_EQ(tryAs(owner), 0);
  EXPECT_EQ(tryAs(stranger), 1);
}

TEST(PipeTransport, NothingMovesAfterTheDeadline) {
  PipeRoot root;
  auto l = PipeListener::listen(kName, geteuid(), root.path);
  ASSERT_TRUE(l);
  auto c = dialPipe(kName, 1s, {root.path, geteuid()});
  auto s = (*l)->accept(PipeClock::now() + 1s);
  ASSERT_TRUE(c && s);
  EXPECT_FALSE(c->writeAll("ready\n"));
  std::this_thread::sleep_for(20ms);
  s->setDeadline(PipeClock::now() - 1ms);
  auto line = s->readLine();
  ASSERT_FALSE(line);
  EXPECT_EQ(line.error().code, Errc::Timeout);  // even with bytes waiting
  EXPECT_EQ(s->writeAll("x").code, Errc::Timeout);
  s->clearDeadline();
  // The whole line comes back, so the read that timed out consumed nothing.
  line = s->readLine();
  ASSERT_TRUE(line);
  EXPECT_EQ(*line, "ready\n");
}

TEST(PipeTransport, ALineOverTheLimitIsRefused) {
  PipeRoot root;
  auto l = PipeListener::listen(kName, geteuid(), root.path);
  ASSERT_TRUE(l);
  auto c = dialPipe(kName, 1s, {root.path, geteuid()});
  auto s = (*l)->accept(PipeClock::now() + 1s);
  ASSERT_TRUE(c && s);
  EXPECT_FALSE(c->writeAll(std::string(100, 'x')));
  c->closeWrite();
  s->setDeadline(PipeClock::now() + 5s);
  // The second argument is the limit: 100 bytes without a newline exceed 32. Without it, the
  // half-close would end the line and return it, as with "hello" above.
  auto line = s->readLine(16, 32);
  ASSERT_FALSE(line);
  EXPECT_EQ(line.error().code, Errc::TooLarge);
}

}  // namespace
}  // namespace talvo::platform
