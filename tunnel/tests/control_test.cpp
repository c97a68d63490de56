/*
 * Drives the control server from outside: runControl works on a second thread, the tests send it
 * JSON lines over a local socket, and they check replies, log lines and the state of a fake
 * platform. Sessions start through a function in the options, which here records its arguments and
 * can be made to fail or wait. Options and hooks have to be set before run, because the server
 * thread uses them from then on. A test that calls run must also bring the server to its end, by a
 * stop, a parent exit or a timeout, since TearDown joins the thread.
 */
#include "tunnel/control.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "platform/sid.h"
#include "platform/testing/fake_process_watch.h"
#include "tunnel/keys.h"
#include "tunnel/tests/session_fakes.h"

namespace tunnel {
namespace {

using namespace std::chrono_literals;
using testing::FakePlatform;

// The server logs on its own threads while a test looks, so both methods take the lock. has
// matches whole lines, not parts of them.
class Lines : public LogFunc::Sink {
 public:
  void line(std::string_view m) override {
    std::lock_guard<std::mutex> lock(mu);
    lines.emplace_back(m);
  }
  bool has(const std::string& l) {
    std::lock_guard<std::mutex> lock(mu);
    return std::find(lines.begin(), lines.end(), l) != lines.end();
  }
  std::mutex mu;
  std::vector<std::string> lines;
};

struct Started {
  Config cfg;
  GameSpec game;
  std::vector<std::string> exclude;
  int64_t grace = 0, wait = 0;
};

class ControlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = "/tmp/talvo-control-" + std::to_string(getpid()) + "-XXXXXX";
    root = mkdtemp(tmpl.data());
    lines = std::make_shared<Lines>();
    client = *newKeyPair();
    server = *newKeyPair();
    opts.pipeRoot = root;
    opts.watcher = &watcher;
    opts.timings.connection = 5s;
    // After a stop the server lives on for quitDelay plus closeDelay, 210 ms here, which is short
    // for a test but leaves time to ask for the stopped status.
    opts.timings.quitDelay = 200ms;
    opts.timings.closeDelay = 10ms;
    opts.timings.noStart = 60s;
    // Runs on a server thread, hence the lock. Arguments are recorded first, so they can be
    // checked even for a start that is made to fail.
    opts.startSession = [this](const Config& cfg, const GameSpec& game, const LogFunc& logf,
                               const std::vector<platform::IpPrefix>& exclude,
                               std::chrono::seconds grace, std::chrono::seconds wait) {
      {
        std::lock_guard<std::mutex> lock(mu);
        Started s{cfg, game, {}, grace.count(), wait.count()};
        for (const auto& p : exclude) s.exclude.push_back(p.text());
        started.push_back(s);
      }
      // Called after mu is released, because the hook may block for seconds while other requests
      // are served.
      if (beforeStart) beforeStart();
      if (failStart) return Result<std::shared_ptr<Session>>(Error{"adapter: planted"});
      SessionEnv env = fake.env();
      // The fake clock runs ahead when the session waits, which would use up the game-start wait
      // at once. The system clock keeps the session up until something stops it.
      env.clock = &systemSessionClock();
      return startSession(cfg, game, logf, exclude, grace, wait, env);
    };
  }
  void TearDown() override {
    if (runner.joinable()) {
      // The thread uses fixture fields, so it must be joined before they are destroyed. Waiting
      // first gets a hang reported before join blocks on it.
      if (!finished.waitFor(10s)) ADD_FAILURE() << "the server did not end";
      runner.join();
    }
    std::filesystem::remove_all(root);
  }

  void run(uint32_t parent = 0, std::string sid = "") {
    // An empty sid stands for the current user, so a test of an empty sid has to call runControl
    // directly.
    if (sid.empty()) sid = platform::userSid(geteuid());
    runner = std::thread([this, parent, sid] {
      // result is written before finished fires, so a test may read it once its wait has
      // succeeded.
      result = runControl(name, parent, sid, LogFunc(lines), opts);
      finished.fire();
    });
    // Wait until it listens.
    for (int i = 0; i < 500; ++i) {
      if (std::filesystem::exists(*platform::pipeSocketPath(name, root))) return;
      std::this_thread::sleep_for(5ms);
    }
    FAIL() << "the server never listened";
  }

  // One exchange; "" when no reply came.
  std::string call(const std::string& line, bool newline = true, bool halfClose = false) {
    platform::DialOptions d;
    d.root = root;
    d.serverUid = geteuid();
    auto dialed = platform::dialPipe(name, 2s, d);
    EXPECT_TRUE(dialed.ok()) << (dialed ? "" : dialed.error().text);
    if (!dialed) return "";
    platform::PipeConn conn = std::move(*dialed);
    // Turns a server that does not answer into a failed read, which the caller sees as "".
    conn.setDeadline(platform::PipeClock::now() + 10s);
    // A write may fail once the server has given up on a line too long; its
    // reply is still read below.
    (void)conn.writeAll(newline ? line + "\n" : line);
    // Closes the sending side alone: the server sees the end of the input and the reply can still
    // come back.
    if (halfClose) conn.closeWrite();
    auto reply = conn.readLine(4096);
    return reply ? *reply : "";
  }

  std::string conf() const {
    return "[Interface]\nPrivateKey = " + base64(client.privateKey.data(), 32) +
           "\nAddress = 10.7.0.2/32\nDNS = 1.1.1.1\n[Peer]\nPublicKey = " +
           base64(server.publicKey.data(), 32) + "\nEndpoint = 127.0.0.1:51820\n";
  }
  std::string startLine(
      const std::string& extra = "",
      const std::string& game = R"({"id":"g1","name":"Game","processes":["game.exe"]})") {
    json::Out o = json::Out::object();
    o["cmd"] = "start";
    o["conf"] = conf();
    std::string s = *json::dump(o);
    // Removes the closing brace so that game and extra can be added as raw JSON of any shape.
    // extra has to begin with its own comma.
    s.pop_back();
    return s + ",\"game\":" + game + extra + "}";
  }

  std::string root;
  std::string name = std::string(platform::kPipePrefix) + "0123456789abcdef0123456789abcdef";
  std::shared_ptr<Lines> lines;
  KeyPair client, server;
  FakePlatform fake;
  talvo::platform::testing::FakeProcessWatcher watcher;
  ControlOptions opts;
  std::mutex mu;
  std::vector<Started> started;
  std::function<void()> beforeStart;
  bool failStart = false;
  std::thread runner;
  MaybeError result;
  Signal finished;
};

// Replies are compared as whole text, newline included. That also fixes the order of the members
// and the absence of those, such as stopReason, that belong to other states.
const std::string kWaiting =
    R"({"state":"waiting","gameRunning":false,"gameSeen":false,"rxBytes":0,"txBytes":0,"rejectedIpv6":0,"version":"0.2.0"})"
    "\n";
// There is no detail member here, unlike in the refusals of a start further down.
const std::string kBadRequest = "{\"error\":\"bad_request\",\"ok\":false}\n";

TEST_F(ControlTest, AnswersStatusAndBadRequests) {
  run();
  EXPECT_EQ(call(R"({"cmd":"status"})"), kWaiting);
  // Without a final newline, the client having ended its side.
  EXPECT_EQ(call(R"(  {"CMD":"status"} )", false, true), kWaiting);
  // A long line is read whole.
  EXPECT_EQ(call(R"({"cmd":"status","conf":")" + std::string(100 * 1024, 'x') + "\"}"), kWaiting);
  // The value of cmd must match exactly, though its key may have any case. A known field of the
  // wrong type spoils the request even when the command has no use for it, as exitGraceSec with
  // status.
  for (std::string bad : {R"({"cmd":"Start"})", "{}", R"({"cmd":"status","exitGraceSec":"45"})",
                          "[]", R"({"cmd":"status"} x)", "status", R"({"cmd":"status","game":1})",
                          R"({"cmd":"status","exitGraceSec":4.5})"}) {
    EXPECT_EQ(call(bad), kBadRequest) << bad;
  }
  // A line beyond the bound is refused without being held whole.
  EXPECT_EQ(call(R"({"cmd":"status","conf":")" + std::string(2 << 20, 'x') + "\"}"), kBadRequest);
  EXPECT_EQ(call(R"({"cmd":"stop"})"), "{\"ok\":true}\n");
}

TEST_F(ControlTest, RefusesStartsWithoutAUsableConfigurationOrGame) {
  run();
  EXPECT_EQ(call(R"({"cmd":"start"})"),
            "{\"detail\":\"config: config\",\"error\":\"config\",\"ok\":false}\n");
  std::string reply = call(R"({"cmd":"start","device":{"deviceId":"d"},"privateKey":"bad"})");
  EXPECT_NE(reply.find("\"error\":\"config\""), std::string::npos) << reply;
  EXPECT_NE(reply.find("\"detail\":\"config: "), std::string::npos) << reply;

  // 17 process names, an id of 65 characters and a name of 101 are each refused before the start
  // function is called, as the empty started list shows.
  std::string procs = "[";
  for (int i = 0; i < 17; ++i)
    procs += std::string(i ? "," : "") + "\"g" + std::to_string(i) + ".exe\"";
  procs += "]";
  const std::string refused =
      "{\"detail\":\"bad_request\",\"error\":\"bad_request\",\"ok\":false}\n";
  EXPECT_EQ(call(startLine("", R"({"id":"g","processes":)" + procs + "}")), refused);
  EXPECT_EQ(call(startLine("", R"({"id":")" + std::string(65, 'i') + R"("})")), refused);
  EXPECT_EQ(call(startLine("", R"({"name":")" + std::string(101, 'n') + R"("})")), refused);
  EXPECT_TRUE(started.empty());
  EXPECT_TRUE(lines->has("start failed: config: config"));
  EXPECT_EQ(call(R"({"cmd":"status"})"), kWaiting);  // still waiting
  EXPECT_EQ(call(R"({"cmd":"stop"})"), "{\"ok\":true}\n");
}

TEST_F(ControlTest, GraceWaitAndExclusionsAsTheStartGivesThem) {
  // A failed start gives the slot back, so a single server can take all the rows in turn.
  failStart = true;
  run();
  // A value out of range is replaced by the default, not moved to the nearest limit: 4 gives 45
  // and 3601 gives 900. The limits themselves, 5 and 600 or 30 and 3600, are accepted.
  struct Case {
    std::string extra;
    int64_t grace, wait;
  } cases[] = {
      {"", 45, 900},
      {R"(,"exitGraceSec":4,"waitForGameSec":29)", 45, 900},
      {R"(,"exitGraceSec":5,"waitForGameSec":30)", 5, 30},
      {R"(,"exitGraceSec":600,"waitForGameSec":3600)", 600, 3600},
      {R"(,"exitGraceSec":601,"waitForGameSec":3601)", 45, 900},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(call(startLine(c.extra)),
              "{\"detail\":\"adapter: planted\",\"error\":\"adapter\",\"ok\":false}\n");
    // The reply comes after the start function has returned, so started can be read without mu.
    ASSERT_FALSE(started.empty());
    EXPECT_EQ(started.back().grace, c.grace) << c.extra;
    EXPECT_EQ(started.back().wait, c.wait) << c.extra;
  }
  call(startLine(
      R"(,"exclude":["10.0.0.0/8"," 172.16.0.0/16 ","8.0.0.0/7","word","1.2.3.4","fd00::/8"])"));
  EXPECT_EQ(started.back().exclude,
            (std::vector<std::string>{"10.0.0.0/8", "172.16.0.0/16", "fd00::/8"}));
  EXPECT_EQ(started.back().game.id, "g1");
  EXPECT_EQ(started.back().game.processes, (std::vector<std::string>{"game.exe"}));
  EXPECT_TRUE(lines->has("start failed: adapter: planted"));
  EXPECT_EQ(call(R"({"cmd":"stop"})"), "{\"ok\":true}\n");
}

TEST_F(ControlTest, OneSessionInTheLifeOfTheProcess) {
  run();
  const auto asked = std::chrono::steady_clock::now();
  std::string reply = call(startLine());
  const auto answered = std::chrono::steady_clock::now();
  auto v = json::parse(reply);
  ASSERT_TRUE(v.ok()) << reply;
  ASSERT_NE(v->find("ok"), nullptr);
  EXPECT_TRUE(v->find("ok")->boolean) << reply;
  const json::Value* st = v->find("status");
  ASSERT_NE(st, nullptr) << reply;
  EXPECT_EQ(st->find("state")->text, "connecting");
  EXPECT_EQ(st->find("gameId")->text, "g1");
  // The game-start wait of 900 s runs from the session's start, which lies
  // between the request and its answer: what is left is 900 less at most
  // that time (rounded to the nearest second).
  const auto spent = std::chrono::duration_cast<std::chrono::seconds>(answered - asked).count();
  const long left = std::stol(st->find("autoStopInSec")->text);
  EXPECT_LE(left, 900);
  // spent is cut to whole seconds, hence the extra 1: after 0.9 s it is 0, while the time left of
  // 899.1 is reported as 899.
  EXPECT_GE(left, 900 - spent - 1);
  EXPECT_EQ(reply.find("\"status\":{\"state\""), reply.find("\"status\""));

  EXPECT_EQ(call(startLine()), "{\"detail\":\"busy\",\"error\":\"busy\",\"ok\":false}\n");
  EXPECT_EQ(call(R"({"cmd":"stop"})"), "{\"ok\":true}\n");
  // The stop tears the session down and is answered before it is done.
  ASSERT_TRUE(finished.waitFor(5s));
  EXPECT_FALSE(result.has_value());
  EXPECT_TRUE(fake.tunClosed);
  EXPECT_TRUE(lines->has("stopped: user"));
}

TEST_F(ControlTest, StatusSaysStoppingUntilTheAdapterIsGone) {
  // A teardown that takes a while, as undoing the DNS block and closing the
  // device do on a real machine.
  opts.startSession = [this](const Config& cfg, const GameSpec& game, const LogFunc& logf,
                             const std::vector<platform::IpPrefix>& exclude,
                             std::chrono::seconds grace, std::chrono::seconds wait) {
    SessionEnv env = fake.env();
    env.clock = &systemSessionClock();
    // undo copies the function before the field is overwritten, so the delay is put in front of
    // the original work.
    env.disableDNSBlock = [this, undo = env.disableDNSBlock] {
      std::this_thread::sleep_for(40ms);
      undo();
    };
    return startSession(cfg, game, logf, exclude, grace, wait, env);
  };
  run();
  ASSERT_NE(call(startLine()).find("\"ok\":true"), std::string::npos);
  EXPECT_EQ(call(R"({"cmd":"stop"})"), "{\"ok\":true}\n");
  // Asked as fast as the socket answers: every "stopped" comes with the
  // adapter gone, and nothing is answered after it but "stopped".
  int stopping = 0;
  bool stopped = false;
  for (int i = 0; i < 20000 && !stopped; ++i) {
    std::string st = call(R"({"cmd":"status"})");
    // Once stopping has been seen, only stopping or stopped may follow. Before that, "connect"
    // matches both connecting and connected.
    if (st.find("\"state\":\"stopping\"") != std::string::npos) {
      ++stopping;
    } else if (st.find("\"state\":\"stopped\"") != std::string::npos) {
      stopped = true;
      EXPECT_TRUE(fake.tunClosed) << "stopped while the adapter exists";
      EXPECT_EQ(fake.net.linkTable().size(), 0u);
      EXPECT_NE(st.find("\"stopReason\":\"user\""), std::string::npos) << st;
    } else if (stopping > 0 || st.find("\"state\":\"connect") == std::string::npos) {
      // Before the stop's task has begun the session still runs.
      ADD_FAILURE() << "during the stop: " << st;
    }
  }
  EXPECT_TRUE(stopped);
  EXPECT_GT(stopping, 0);  // the teardown took 40 ms at least
  ASSERT_TRUE(finished.waitFor(5s));
}

TEST_F(ControlTest, AStopWithoutASessionEndsTheServiceAfterTheDelay) {
  run();
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(call(R"({"cmd":"stop"})"), "{\"ok\":true}\n");
  std::string st;
  // The stop is answered before the state changes, so the status is polled. The change has to show
  // within the quit delay, because afterwards the server is gone and the failed dial in call fails
  // the test.
  for (int i = 0; i < 100; ++i) {
    st = call(R"({"cmd":"status"})");
    if (st.find("stopped") != std::string::npos) break;
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(
      st,
      R"({"state":"stopped","stopReason":"user","gameRunning":false,"gameSeen":false,"rxBytes":0,"txBytes":0,"rejectedIpv6":0,"version":"0.2.0"})"
      "\n");
  EXPECT_EQ(call(startLine()), "{\"detail\":\"busy\",\"error\":\"busy\",\"ok\":false}\n");
  ASSERT_TRUE(finished.waitFor(5s));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 210ms);
  EXPECT_FALSE(std::filesystem::exists(*platform::pipeSocketPath(name, root)));
}

TEST_F(ControlTest, AClientThatIsNotTheParentGetsNoAnswer) {
  const pid_t parent = getpid() + 100000;
  watcher.start(parent);
  run(static_cast<uint32_t>(parent));
  // This client is refused whatever it sends, so it could not stop the server either; the test
  // ends it through the parent's exit.
  EXPECT_EQ(call(R"({"cmd":"status"})"), "");
  EXPECT_TRUE(lines->has("refused pipe client pid=" + std::to_string(getpid())));
  // The parent watch runs on a task of its own; it may start a little later.
  for (int i = 0; i < 500 && watcher.faults.count("watch") == 0; ++i)
    std::this_thread::sleep_for(5ms);
  EXPECT_EQ(watcher.faults.count("watch"), 1);
  watcher.end(parent);
  ASSERT_TRUE(finished.waitFor(5s));
  EXPECT_TRUE(lines->has("stopped: parent_exited"));
}

// A refused client reads the end of the stream, as from a pipe closed
// without an answer, never a reset: the service reads what it sent before
// it closes.
TEST_F(ControlTest, ARefusedClientReadsTheEndOfTheStreamNotAReset) {
  const pid_t parent = getpid() + 100000;
  watcher.start(parent);
  run(static_cast<uint32_t>(parent));
  struct Case {
    std::string name;
    std::string sent;
    bool halfClose;
  } cases[] = {
      {"a line", "{\"cmd\":\"status\"}\n", false},
      {"a line with another behind it", "{\"cmd\":\"status\"}\n{\"cmd\":\"stop\"}\n", false},
      {"a line without its end", "{\"cmd\":\"status\"}", true},
      {"a long line", std::string(100 * 1024, 'x') + "\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // call is not used because it turns every failed read into "", and this test must tell an end
    // of stream from a reset.
    platform::DialOptions d;
    d.root = root;
    d.serverUid = geteuid();
    auto conn = platform::dialPipe(name, 2s, d);
    ASSERT_TRUE(conn.ok()) << (conn ? "" : conn.error().text);
    conn->setDeadline(platform::PipeClock::now() + 10s);
    // A socket closed with unread input can give its peer a reset. The second line and the 100 KiB
    // line would be left unread if the server closed too early.
    auto written = conn->writeAll(c.sent);
    EXPECT_FALSE(written) << written.text;
    if (c.halfClose) conn->closeWrite();
    auto reply = conn->readLine(4096);
    ASSERT_FALSE(reply.ok()) << *reply;
    EXPECT_EQ(reply.error().code, platform::Errc::Eof) << reply.error().text;
  }
  watcher.end(parent);
  ASSERT_TRUE(finished.waitFor(5s));
}

TEST_F(ControlTest, TheParentIsServedAndItsExitEndsTheSession) {
  // The watcher must know the process as running before the server starts to watch it, or the
  // parent counts as gone, as in the next test.
  watcher.start(getpid());
  run(static_cast<uint32_t>(getpid()));
  std::string reply = call(startLine());
  ASSERT_NE(reply.find("\"ok\":true"), std::string::npos) << reply;
  watcher.end(getpid());
  ASSERT_TRUE(finished.waitFor(5s));
  EXPECT_TRUE(fake.tunClosed);
  EXPECT_TRUE(lines->has("stopped: parent_exited"));
}

TEST_F(ControlTest, AParentThatCannotBeWatchedCountsAsGone) {
  run(4242);  // never started: no such process
  ASSERT_TRUE(finished.waitFor(5s));
  EXPECT_TRUE(lines->has("stopped: parent_exited"));
}

TEST_F(ControlTest, NoStartInTimeEndsTheServiceEvenAfterAFailedStart) {
  // The failed start below must not cancel this timer, so the server still ends with no_start.
  opts.timings.noStart = 1s;
  failStart = true;
  run();
  EXPECT_NE(call(startLine()).find("\"error\":\"adapter\""), std::string::npos);
  ASSERT_TRUE(finished.waitFor(5s));
  EXPECT_TRUE(lines->has("stopped: no_start"));
}

TEST_F(ControlTest, AStopDuringTheStartLeavesNoSessionRunning) {
  // inStart tells the test that the start is under way; stopSent holds that start back until the
  // stop has taken effect.
  Signal stopSent, inStart;
  beforeStart = [&] {
    inStart.fire();
    stopSent.waitFor(5s);
  };
  run();
  std::string startReply;
  std::thread starter([&] { startReply = call(startLine()); });
  ASSERT_TRUE(inStart.waitFor(5s));
  // The slot is taken while the start is set up.
  EXPECT_EQ(call(startLine()), "{\"detail\":\"busy\",\"error\":\"busy\",\"ok\":false}\n");
  EXPECT_EQ(call(R"({"cmd":"stop"})"), "{\"ok\":true}\n");
  // Waiting for the stopped state makes sure that the held start completes after the stop, not
  // before it.
  for (int i = 0; i < 1000 && call(R"({"cmd":"status"})").find("stopped") == std::string::npos; ++i)
    std::this_thread::sleep_for(5ms);
  stopSent.fire();
  starter.join();
  // The held start still builds its session after the stop and has to take it down again, which is
  // why the device must be closed and the block off. The error member is the detail up to its
  // first colon.
  EXPECT_EQ(startReply,
            "{\"detail\":\"busy: stopped during start\",\"error\":\"busy\",\"ok\":false}\n");
  EXPECT_TRUE(fake.tunClosed);
  EXPECT_FALSE(fake.blockOn);
  ASSERT_TRUE(finished.waitFor(5s));
}

TEST_F(ControlTest, ASessionThatEndsItselfStopsTheService) {
  opts.startSession = [this](const Config& cfg, const GameSpec& game, const LogFunc& logf,
                             const std::vector<platform::IpPrefix>& exclude,
                             std::chrono::seconds grace, std::chrono::seconds wait) {
    // Fake time runs ahead as soon as the watch waits: the game never comes.
    return startSession(cfg, game, logf, exclude, grace, wait, fake.env());
  };
  run();
  EXPECT_NE(call(startLine()).find("\"ok\":true"), std::string::npos);
  ASSERT_TRUE(finished.waitFor(5s));
  EXPECT_TRUE(lines->has("auto stop: game_not_started"));
  EXPECT_TRUE(lines->has("stopped: game_not_started"));
  EXPECT_TRUE(fake.tunClosed);
}

TEST_F(ControlTest, RefusesABadPipeNameOrSid) {
  // "../x" would lead out of the root directory, and S-1-5-32-544 is well formed but names a
  // group, not a user. These calls return at once with an error, so no thread or stop is needed.
  struct Case {
    std::string pipe, sid, err;
  } cases[] = {
      {"", platform::userSid(geteuid()), "bad pipe name"},
      {std::string(platform::kPipePrefix) + "../x", platform::userSid(geteuid()), "bad pipe name"},
      {name, "", "bad sid"},
      {name, "S-1-5-32-544", "bad sid"},
      {name, "not a sid", "bad sid"},
  };
  for (const auto& c : cases) {
    auto err = runControl(c.pipe, 0, c.sid, LogFunc(lines), opts);
    ASSERT_TRUE(err.has_value()) << c.pipe << " " << c.sid;
    EXPECT_EQ(err->text, c.err);
  }
}

TEST(ControlErrorWord, TheTextBeforeTheFirstColon) {
  EXPECT_EQ(errorWord("adapter: tun: busy"), "adapter");
  EXPECT_EQ(errorWord("busy"), "busy");
  // With the colon in first place there is no word before it, so the whole text is returned
  // instead of an empty one.
  EXPECT_EQ(errorWord(":odd"), ":odd");
  EXPECT_EQ(errorWord("config: no IPv4 DNS server"), "config");
}

}  // namespace
}  // namespace tunnel
