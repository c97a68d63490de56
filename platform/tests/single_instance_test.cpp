#include "platform/single_instance.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

namespace talvo::platform {
namespace {

class TempDir {
 public:
  TempDir() {
    std::string t = "/tmp/talvo-si-" + std::to_string(getpid()) + "-XXXXXX";
    path = mkdtemp(t.data());
  }
  ~TempDir() { std::filesystem::remove_all(path); }
  std::filesystem::path path;
};

TEST(SingleInstance, SecondStartHandsItsCommandLineToTheFirst) {
  TempDir dir;
  auto first = SingleInstance::acquire(dir.path, "app.test", {"a"}, "/");
  ASSERT_TRUE(first.ok()) << first.error().text;
  ASSERT_TRUE(first->primary);
  struct stat st {};
  ASSERT_EQ(stat(first->primary->socketPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0077, 0u);

  std::optional<SecondStart> got;
  std::thread acceptor([&] {
    std::unique_ptr<SingleInstance::HandOver> conn;
    for (int i = 0; i < 500 && !got; ++i) {
      if (!conn) conn = first->primary->accept();
      if (conn) {
        auto step = conn->read();
        if (step == SingleInstance::HandOver::Step::Complete) got = conn->start();
        if (step != SingleInstance::HandOver::Step::Reading) conn.reset();
      }
      if (!got) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  auto second = SingleInstance::acquire(dir.path, "app.test", {"talvo", "--x", "é \"q\""}, "/home");
  acceptor.join();
  ASSERT_TRUE(second.ok()) << second.error().text;
  EXPECT_FALSE(second->primary);
  EXPECT_TRUE(second->handedOver);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->args, (std::vector<std::string>{"talvo", "--x", "é \"q\""}));
  EXPECT_EQ(got->cwd, "/home");
}

TEST(SingleInstance, AnotherUsersConnectionIsDropped) {
  TempDir dir;
  auto first = SingleInstance::acquire(dir.path, "app.test", {}, "/");
  ASSERT_TRUE(first.ok() && first->primary);
  first->primary->setPeerCheck([](uid_t) { return false; });
  bool any = false;
  std::thread acceptor([&] {
    for (int i = 0; i < 100; ++i) {
      any = any || first->primary->accept() != nullptr;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  auto second = SingleInstance::acquire(dir.path, "app.test", {"talvo"}, "/");
  acceptor.join();
  EXPECT_FALSE(any);
}

// What a connection sends, piece by piece, and what reading it gives after
// each piece. Reading never waits: a piece that leaves the line unfinished
// gives Reading at once, however long the peer then stays silent.
TEST(SingleInstance, AHandOverIsReadAsItArrivesWithoutWaiting) {
  using Step = SingleInstance::HandOver::Step;
  const std::string big(300 * 1024, 'a');
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    bool peer_closes;         // after the last piece
    std::vector<Step> steps;  // after each piece (and after the close)
  };
  const std::vector<Case> cases = {
      {"whole line",
       {R"({"args":["talvo"],"cwd":"/w"})"
        "\n"},
       false,
       {Step::Complete}},
      {"nothing yet", {""}, false, {Step::Reading}},
      {"line in three pieces",
       {R"({"args":["tal)", R"(vo"],"cwd")",
        R"(:"/w"})"
        "\n"},
       false,
       {Step::Reading, Step::Reading, Step::Complete}},
      {"closed before the line ends",
       {R"({"args":["talvo"])"},
       true,
       {Step::Reading, Step::Dropped}},
      {"closed at once", {}, true, {Step::Dropped}},
      {"not JSON", {"hello\n"}, false, {Step::Dropped}},
      {"no cwd",
       {R"({"args":["talvo"]})"
        "\n"},
       false,
       {Step::Dropped}},
      {"an argument that is not text",
       {R"({"args":[1],"cwd":"/w"})"
        "\n"},
       false,
       {Step::Dropped}},
      {"too long without a line end", {big}, false, {Step::Dropped}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, sv), 0);
    UniqueFd peer(sv[1]);
    SingleInstance::HandOver conn{UniqueFd(sv[0])};
    std::vector<Step> steps;
    for (const auto& piece : c.pieces) {
      std::size_t off = 0;
      // A piece larger than the socket's buffer goes in as reading frees it.
      Step step = Step::Reading;
      while (off < piece.size() && step == Step::Reading) {
        ssize_t n = send(peer.get(), piece.data() + off, piece.size() - off, MSG_NOSIGNAL);
        if (n > 0) off += static_cast<std::size_t>(n);
        step = conn.read();
      }
      if (piece.empty()) step = conn.read();
      steps.push_back(step);
    }
    if (c.peer_closes) {
      peer.reset();
      steps.push_back(conn.read());
    }
    EXPECT_EQ(steps, c.steps);
    if (steps.back() == Step::Complete) {
      EXPECT_EQ(conn.start().args, std::vector<std::string>{"talvo"});
      EXPECT_EQ(conn.start().cwd, "/w");
      // Taking the line answers "ok" and closes the connection: the second
      // start sees that it was taken (an instance that ends closes without
      // the answer).
      std::string answer;
      char b[16];
      for (ssize_t n; (n = ::read(peer.get(), b, sizeof b)) > 0;)
        answer.append(b, static_cast<std::size_t>(n));
      EXPECT_EQ(answer, "ok\n");
    }
  }
}

TEST(SingleInstance, AStaleSocketIsReplacedAndTheLockIsReleasedWithTheInstance) {
  TempDir dir;
  { std::ofstream(dir.path / "app.test.sock") << "left behind"; }
  {
    auto first = SingleInstance::acquire(dir.path, "app.test", {}, "/");
    ASSERT_TRUE(first.ok()) << first.error().text;
    EXPECT_TRUE(first->primary);
  }
  auto again = SingleInstance::acquire(dir.path, "app.test", {}, "/");
  ASSERT_TRUE(again.ok()) << again.error().text;
  EXPECT_TRUE(again->primary);
}

// A start made while the instance that holds the lock is ending: the lock
// outlives that instance by a moment, and its socket either still accepts a
// connection that nobody reads or is gone already. The start must not hand
// its line to nobody (and show no window) or give up: it becomes the first
// instance itself once the lock is free.
TEST(SingleInstance, AStartWhileTheInstanceIsEndingTakesItsPlace) {
  struct Case {
    const char* what;
    bool socket_accepts;  // the ending instance still listens, never reading
  };
  const Case cases[] = {
      {"its socket still accepts", true},
      {"its socket is gone", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    auto ending = SingleInstance::acquire(dir.path, "app.test", {}, "/");
    ASSERT_TRUE(ending.ok() && ending->primary) << (ending.ok() ? "" : ending.error().text);
    if (!c.socket_accepts) std::filesystem::remove(ending->primary->socketPath());
    std::thread end([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      ending->primary.reset();  // its socket closes and its lock is released
    });
    auto next = SingleInstance::acquire(dir.path, "app.test", {"talvo"}, "/");
    end.join();
    ASSERT_TRUE(next.ok()) << next.error().text;
    EXPECT_FALSE(next->handedOver) << "the line went to an instance that never read it";
    ASSERT_TRUE(next->primary);
    struct stat st {};
    EXPECT_EQ(stat(next->primary->socketPath().c_str(), &st), 0) << "it does not listen";
  }
}

}  // namespace
}  // namespace talvo::platform
