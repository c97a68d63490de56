// The control pipe client against a service of the test's own on the real
// pipe transport, and the checks of a start that need no service.
#include "src/tunnel_control/pipe_client.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>
#include <vector>

#include "fake_service.h"
#include "src/tunnel_control/tunnel_start.h"

namespace talvo::tunnel_control {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::FakeService;

// The prefix and 32 hexadecimal digits give the name the shape that draw_pipe_name produces, so
// the client treats it like a real one.
const std::string kName = std::string(platform::kPipePrefix) + std::string(32, 'a');

// Gives each test its own pipe folder, so the fixed kName cannot meet a pipe of another test or of
// an installed program.
class PipeClient : public ::testing::Test {
 protected:
  PipeClient() {
    std::string tmpl =
        (fs::temp_directory_path() / ("talvo-pipeclient-" + std::to_string(getpid()) + "-XXXXXX"))
            .string();
    // mkdtemp overwrites the six X in place and creates the folder for the owner alone, which is
    // why the template is a mutable string and not a temporary.
    dir = mkdtemp(tmpl.data());
    // The root sends the dial to this folder, and serverUid is the user the client demands at the
    // other end. The services here run in the test process, so its own uid is the right one.
    options.dial.root = dir;
    options.dial.serverUid = getuid();
  }
  ~PipeClient() override { fs::remove_all(dir); }

  fs::path dir;
  PipeClientOptions options;
};

TEST_F(PipeClient, NoServiceIsNotRunningAtOnceEvenWithALongWait) {
  const auto t0 = std::chrono::steady_clock::now();
  // The wait of 40 seconds is far above the 2 seconds allowed below: a pipe that does not exist
  // has to be told apart from a busy one and must not use up the wait.
  PipeReply r = pipe_request(kName, json{{"cmd", "status"}}, 40, options);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "not_running");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
}

TEST_F(PipeClient, RepliesOfAnyShapeComeBackAsParsed) {
  struct Case {
    std::string raw;
    json expected;
  } cases[] = {
      {"  {\"a\":1}\r\n", json{{"a", 1}}},
      {"{\"state\":\"connected\"}", json{{"state", "connected"}}},  // no line feed, then closed
      {"null\n", json(nullptr)},
      {"[1]\n", json::array({1})},
      {"7\n", json(7)},
      {"{\"x\":\"y\"}\n{\"second\":true}\n", json{{"x", "y"}}},  // only the first line counts
  };
  for (const auto& c : cases) {
    // Each case raises a new service under the same name, so the one before it must have ended.
    // The handler refers to the case of this iteration, which outlives the service.
    FakeService svc(dir, kName, [&](const json&) { return std::optional<std::string>(c.raw); });
    PipeReply r = pipe_request(kName, json{{"cmd", "status"}}, 5, options);
    ASSERT_TRUE(r.ok()) << c.raw << ": " << r.error().message;
    EXPECT_EQ(r.value(), c.expected) << c.raw;
    svc.stop();
    // One request per call shows that the client neither repeats a command nor asks again after a
    // reply of an unusual shape.
    ASSERT_EQ(svc.requests().size(), 1u);
    EXPECT_EQ(svc.requests()[0], (json{{"cmd", "status"}}));
  }
}

TEST_F(PipeClient, NoReplyOrAnUnreadableOneIsPipe) {
  // In order: closed without a reply, an empty line, text that is no JSON, an object cut short,
  // and a string holding the byte ff, which is not valid UTF-8. The caller gets the same word for
  // each.
  for (std::optional<std::string> raw :
       {std::optional<std::string>(), std::optional<std::string>("\n"),
        std::optional<std::string>("not json\n"), std::optional<std::string>("{\"a\":\n"),
        std::optional<std::string>("\"\xff\"\n")}) {
    FakeService svc(dir, kName, [&](const json&) { return raw; });
    PipeReply r = pipe_request(kName, json{{"cmd", "status"}}, 5, options);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, "pipe") << (raw ? *raw : "(closed)");
  }
}

TEST_F(PipeClient, AServerOfAnotherUserIsNeverWrittenTo) {
  FakeService svc(dir, kName, [](const json&) { return FakeService::line(json{{"ok", true}}); });
  PipeClientOptions strict = options;
  // One more than the real uid makes the running service look foreign to the client. The check has
  // to come before the write, since a start request carries the private key.
  strict.dial.serverUid = getuid() + 1;
  PipeReply r = pipe_request(kName, json{{"cmd", "start"}, {"privateKey", "secret"}}, 5, strict);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "pipe");
  svc.stop();
  // The server saw a connection but not one byte of the request.
  for (const auto& req : svc.requests()) EXPECT_TRUE(req.is_discarded()) << req;
}

TEST_F(PipeClient, ARequestThatIsNotJsonIsNeverSent) {
  FakeService svc(dir, kName, [](const json&) { return FakeService::line(json{{"ok", true}}); });
  // The bytes ff fe are not UTF-8, so the request cannot become JSON text. The error differs from
  // "pipe" because the fault lies with the caller and not with the connection.
  PipeReply r = pipe_request(kName, json{{"cmd", "\xff\xfe"}}, 5, options);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "bad_request");
  svc.stop();
  for (const auto& req : svc.requests()) EXPECT_TRUE(req.is_discarded()) << req;
}

// A pipe whose every instance is in use: a listener that does not accept,
// its queue filled by connections the test holds.
TEST_F(PipeClient, ABusyPipeIsRetriedForTheWaitAndUsedOnceItFrees) {
  auto listener = platform::PipeListener::listen(kName, getuid(), dir.string());
  ASSERT_TRUE(listener) << listener.error().text;
  std::vector<platform::PipeConn> held;
  // A wait of zero makes each dial report at once. The loop ends at the first Busy, and the cap of
  // 200 keeps it finite on a system with a very long queue.
  while (held.size() < 200) {
    auto c = platform::dialPipe(kName, std::chrono::milliseconds(0), options.dial);
    if (!c) {
      ASSERT_EQ(c.error().code, platform::Errc::Busy) << c.error().text;
      break;
    }
    held.push_back(std::move(c.value()));
  }
  ASSERT_LT(held.size(), 200u) << "the queue never filled";

  const auto t0 = std::chrono::steady_clock::now();
  // With a wait of 1 second the client must keep trying for that second and then answer "pipe",
  // not "not_running", because the pipe does exist.
  PipeReply busy = pipe_request(kName, json{{"cmd", "status"}}, 1, options);
  const auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_FALSE(busy.ok());
  EXPECT_EQ(busy.error().message, "pipe");
  EXPECT_GE(took, std::chrono::seconds(1));
  EXPECT_LT(took, std::chrono::seconds(4));

  // The instances free up while the client retries: it gets through.
  std::thread server([&] {
    // The pause lets the request below meet a full queue first; its own wait of 5 seconds is much
    // longer than these 300 milliseconds.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    held.clear();
    // The connections just dropped may still stand in the queue ahead of the client's, so accepts
    // that yield no line are passed over. The deadline on accept ends the thread if the client
    // never arrives, and the join below cannot hang.
    while (true) {
      auto c =
          listener.value()->accept(std::chrono::steady_clock::now() + std::chrono::seconds(10));
      if (!c) return;
      auto line = c.value().readLine();
      if (line && !line.value().empty()) {
        (void)c.value().writeAll("{\"state\":\"connected\"}\n");
        return;
      }
    }
  });
  PipeReply freed = pipe_request(kName, json{{"cmd", "status"}}, 5, options);
  server.join();
  ASSERT_TRUE(freed.ok()) << freed.error().message;
  EXPECT_EQ(freed.value(), (json{{"state", "connected"}}));
}

TEST(ForgetPipe, ClearsOnlyTheExactStoredName) {
  const std::string stored = kName;
  // The near misses differ in the last digit, are one character short or one too long. Comparing
  // the whole name matters because a late forget for an earlier session must not clear the name of
  // a newer one.
  struct Case {
    std::optional<std::string> before;
    std::string given;
    std::optional<std::string> after;
  } cases[] = {
      {stored, stored, std::nullopt},
      {stored, std::string(platform::kPipePrefix) + std::string(31, 'a') + "b", stored},
      {stored, stored.substr(0, stored.size() - 1), stored},
      {stored, stored + "a", stored},
      {std::nullopt, stored, std::nullopt},
  };
  for (const auto& c : cases) {
    core::TunnelControl t;
    t.pipe_name.set(c.before);
    forget_pipe(t, c.given);
    EXPECT_EQ(current_pipe(t), c.after) << c.given;
  }
}

// The device part is valid here, so the process list alone decides whether such a session passes.
json session_with(json processes) {
  return json{{"device", json{{"deviceId", "d1"}}}, {"game", json{{"processes", processes}}}};
}

TEST(CheckSession, TheTableOfChecks) {
  const json dev = json{{"deviceId", "d1"}};
  // The rows pin the limits: 1 to 16 process names, each ending in .exe in any case, and either a
  // device object or a conf text. A usable conf makes up for a device of the wrong type, but
  // nothing makes up for a missing list.
  struct Case {
    const char* what;
    json session;
    bool passes;
  } cases[] = {
      {"not an object", json::array(), false},
      {"no processes", json{{"device", dev}, {"game", json::object()}}, false},
      {"no game", json{{"device", dev}}, false},
      {"zero processes", session_with(json::array()), false},
      {"seventeen", session_with(std::vector<std::string>(17, "g.exe")), false},
      {"sixteen", session_with(std::vector<std::string>(16, "g.exe")), true},
      {"a number", session_with(json::array({"g.exe", 3})), false},
      {"a further extension", session_with(json::array({"game.exe.bak"})), false},
      {"capitals", session_with(json::array({"GAME.EXE", "g.Exe"})), true},
      {"only .exe", session_with(json::array({".exe"})), true},
      {"neither device nor conf", json{{"game", json{{"processes", {"g.exe"}}}}}, false},
      {"conf not a text", json{{"conf", 1}, {"game", json{{"processes", {"g.exe"}}}}}, false},
      {"conf alone", json{{"conf", "[Interface]"}, {"game", json{{"processes", {"g.exe"}}}}}, true},
      {"device a number with conf",
       json{{"device", 5}, {"conf", "x"}, {"game", json{{"processes", {"g.exe"}}}}}, true},
      {"device a number alone", json{{"device", 5}, {"game", json{{"processes", {"g.exe"}}}}},
       false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(check_session(c.session).has_value(), c.passes) << c.what;
  }
}

TEST(CheckSession, KeepsOnlyWhatTheServiceIsGiven) {
  json s{{"device", json{{"deviceId", "d1"}}},
         {"conf", "c"},
         {"game", json{{"id", "g"}, {"processes", {"g.exe"}}}},
         {"exitGraceSec", 45},
         {"waitForGameSec", 900},
         {"exclude", {"10.0.0.0/8"}},
         {"cmd", "stop"},
         {"privateKey", "from the page"}};
  auto t = check_session(s);
  ASSERT_TRUE(t);
  // Removing just these three keys from the input gives the expected result, so the other values
  // must come through unchanged. A cmd or privateKey from the page would clash with those the
  // start adds itself.
  s.erase("exclude");
  s.erase("cmd");
  s.erase("privateKey");
  EXPECT_EQ(*t, s);
}

TEST(LaunchScript, QuotesThePathsAndKeepsTheFourLines) {
  const std::string pipe = std::string(platform::kPipePrefix) + std::string(32, '0');
  // PowerShell ends a single-quoted string at the curly quote U+2019 as well as at the plain one,
  // so both are doubled: o'brien becomes o''brien. The pipe name and the log path also get double
  // quotes, which keep a path with blanks one argument.
  EXPECT_EQ(launch_script(pipe, 4242, "/home/o'brien/\u2019log", "/opt/t'/talvo-tunnel"),
            "$ErrorActionPreference = 'Stop'\n"
            "$sid = [Security.Principal.WindowsIdentity]::GetCurrent().User.Value\n"
            "$a = 'run --pipe \"\\\\.\\pipe\\talvo-tunnel-00000000000000000000000000000000\" "
            "--parent 4242 --sid \"' + $sid + '\" --log \"/home/o''brien/\u2019\u2019log\"'\n"
            "Start-Process -FilePath '/opt/t''/talvo-tunnel' -Verb RunAs -WindowStyle Hidden "
            "-ArgumentList $a | Out-Null");
}

TEST(PipeName, IsThePrefixAnd32FreshHexDigits) {
  const std::string a = draw_pipe_name();
  const std::string b = draw_pipe_name();
  EXPECT_NE(a, b);
  for (const auto& n : {a, b}) {
    ASSERT_EQ(n.size(), platform::kPipePrefix.size() + 32) << n;
    EXPECT_TRUE(n.starts_with(platform::kPipePrefix));
    // The search begins behind the prefix, so npos means that the rest consists of lower-case
    // hexadecimal digits.
    EXPECT_EQ(n.find_first_not_of("0123456789abcdef", platform::kPipePrefix.size()),
              std::string::npos)
        << n;
    // A drawn name must also map to a socket path, or neither side could open the pipe on this
    // platform.
    EXPECT_TRUE(platform::pipeSocketPath(n).has_value());
  }
}

}  // namespace
}  // namespace talvo::tunnel_control
