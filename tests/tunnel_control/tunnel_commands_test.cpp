// tunnel_start, tunnel_status, tunnel_stop and the tray's quit and turn-off
// tasks through the program's command table on the headless framework: the
// stand-in PowerShell launches a stand-in service program (which only notes
// how it was started and answers the key verb), and the test serves the
// control pipe under the name the launch carried.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "fake_service.h"
#include "platform/processes.h"
#include "platform/testing/env_processes.h"
#include "platform/testing/fake_processes.h"
#include "platform/tun_node.h"
#include "src/app/app_config.h"
#include "src/app/command_table.h"
#include "src/app/setup.h"
#include "src/app/window_tray.h"
#include "src/core/app_state.h"
#include "src/dns/env.h"
#include "src/framework/headless.h"
#include "src/tunnel_control/tunnel_status.h"

namespace talvo::tunnel_control {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using framework::Answer;
using nlohmann::json;
using testing::FakeService;

// The tests search events, calls and the PowerShell log for this exact text, so it should occur in
// no other test data.
constexpr const char* kPrivateKey = "cHCekcP7TB0cPEyce7ElwKipDQDbf0VzUPO2nYKaCPT=";

using platform::testing::EnvProcesses;

// A Processes whose every run throws: the start's blocking job then fails
// to complete.
class ThrowingProcesses : public platform::Processes {
 public:
  platform::Result<platform::ProcessOutput> run(const std::vector<std::string>&, const std::string&,
                                                const platform::ProcessOptions&) override {
    throw std::runtime_error("the job broke");
  }
  platform::Result<pid_t> launch(const std::vector<std::string>&,
                                 const platform::ProcessOptions&) override {
    throw std::runtime_error("the job broke");
  }
  platform::Error kill(pid_t, int) override { return {}; }
};

// Checks the predicate every 5 milliseconds and at least once, even with a bound of zero. It
// returns false on a timeout and records no failure itself, so callers that depend on the result
// must assert it.
bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds bound = 20s) {
  const auto end = std::chrono::steady_clock::now() + bound;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// A session as the page might send it, with three keys that must not reach the service as given:
// exclude is dropped, while cmd and privateKey are replaced by the start's own values.
json a_session() {
  return json{{"device", json{{"deviceId", "dev-1"}, {"server", json{{"endpoint", "x"}}}}},
              {"game", json{{"id", "cs2"}, {"name", "Counter"}, {"processes", {"cs2.exe"}}}},
              {"exitGraceSec", 45},
              {"waitForGameSec", 900},
              {"exclude", {"10.0.0.0/8"}},
              {"cmd", "stop"},
              {"privateKey", "from-the-page"}};
}

// The constructor lays out the folders, start() builds and runs the program on them, and call()
// sends commands. Before start() there is no state, so helpers that store a pipe name need it
// first. The members are public because the arrange functions of the failure table change them
// from outside the class.
class Tunnel : public ::testing::Test {
 public:
  Tunnel() {
    std::string tmpl =
        (fs::temp_directory_path() / ("talvo-tunnelctl-" + std::to_string(getpid()) + "-XXXXXX"))
            .string();
    dir = mkdtemp(tmpl.data());
    pipes = dir / "pipes";
    fs::create_directory(pipes);
    fs::permissions(pipes, fs::perms::owner_all);
    // Folder names with quotes that end a PowerShell string, and blanks.
    data = dir / "data o'd\u2019";
    fs::create_directories(data);
    use_resource_folder("res o'b\u2019x");
    // Both files lie in the test's folder; everything_said reads the log back to look for the
    // private key.
    processes.set("TALVO_PS_NRPT", (dir / "nrpt.json").string());
    processes.set("TALVO_PS_LOG", (dir / "ps-ops.log").string());
  }
  // Services and program still use files below dir, so the folder goes last.
  ~Tunnel() override {
    services.clear();
    app.reset();
    fs::remove_all(dir);
  }

  // A skip in SetUp keeps the test body from running, so no test reaches the launch without the
  // rights or the device it needs.
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "the stand-in's elevated launch needs root here";
    if (!platform::tunDeviceUsable()) GTEST_SKIP() << "no usable TUN device node";
  }

  // The program's folder: the stand-in service in resources/tunnel.
  void use_resource_folder(const std::string& name) {
    res = dir / name;
    tunnel_dir = res / "resources" / "tunnel";
    fs::create_directories(tunnel_dir);
    service = tunnel_dir / "talvo-tunnel";
    write_service();
    set_key_answer(json{{"created", false}, {"privateKey", kPrivateKey}, {"publicKey", "PUB"}});
  }

  // The stand-in service: the key verb prints the answer file; a run notes
  // its arguments, one a line, and ends (the test serves the pipe).
  void write_service() {
    // The script finds its folder from its own path, so it works from any resource folder. The
    // launch notes are written to a temporary name and then renamed: a test waiting for the file
    // sees either nothing or the complete list, not half a pipe name.
    std::ofstream(service) << "#!/bin/sh\n"
                              "d=$(dirname \"$0\")\n"
                              "if [ \"$1\" = key ]; then printf '%s\\n' \"$@\" > \"$d/key-args\";"
                              " cat \"$d/key-answer\"; exit 0; fi\n"
                              "printf '%s\\n' \"$@\" > \"$d/launch.tmp\" && "
                              "mv \"$d/launch.tmp\" \"$d/launch\"\n";
    fs::permissions(service, fs::perms::owner_all);
  }

  // The script reads this file at each key call, so an answer set before the start command is the
  // one used.
  void set_key_answer(const json& answer) { std::ofstream(tunnel_dir / "key-answer") << answer; }

  // Builds the program with the test's pipe folder, uid and timing. A ThrowingProcesses has to be
  // in place before this call, because its pointer is copied into the settings here.
  void start(TunnelTiming t = fast()) {
    TunnelSettings tunnel;
    tunnel.pipe = PipeClientOptions{{pipes.string(), getuid()}};
    tunnel.timing = t;
    if (throwing) tunnel.control.processes = throwing.get();
    framework::AppBuilder b;
    b.invoke_handler(app::command_handler(tunnel)).setup([this, tunnel](framework::App& a) {
      // The fixture keeps a share of the state, so tests can read and change the stored pipe name
      // and status directly.
      state = std::make_shared<core::AppState>(nullptr, std::map<std::string, std::string>{}, data,
                                               res);
      a.manage(state);
      auto env = std::make_shared<dns::DnsEnv>();
      env->processes = &processes;
      env->powershell = TALVO_POWERSHELL;
      // Resolving yields nothing, so no test depends on the network.
      env->resolve = [](const std::string&) { return std::nullopt; };
      a.manage(env);
      return app::build_tray(a, tunnel);
    });
    framework::AppConfig config;
    config.windows.push_back({.label = "main", .visible = false});
    framework::HeadlessApp::Options o;
    o.local_data_dir = data;
    o.resource_dir = res;
    app = std::make_unique<framework::HeadlessApp>(b.take(), config, o);
    ASSERT_TRUE(app->start().ok());
  }

  // The short intervals set the test's measures: a watcher polls every 50 milliseconds, so a
  // silence of 200 covers about four polls, and 25 polls of a stop pause for about 125
  // milliseconds in total.
  static TunnelTiming fast() {
    TunnelTiming t;
    t.start_deadline = 10s;
    t.start_retry = 20ms;
    t.watch_interval = 50ms;
    t.stop_poll_pause = 5ms;
    return t;
  }

  // A command that does not answer in time fails the test but still yields an Answer with an
  // error, so callers can look at it without a further check.
  Answer call(const std::string& name, json args = json::object(),
              std::chrono::milliseconds bound = 30s) {
    auto a = app->invoke(name, std::move(args), bound);
    EXPECT_TRUE(a.has_value()) << name << " did not answer";
    return a ? *a : Answer(framework::fail("no answer"));
  }

  // Keeps the order of publication, which the tests rely on when they compare the first and last
  // events.
  std::vector<json> tunnel_events() const {
    std::vector<json> out;
    for (const auto& [n, payload] : app->events()) {
      if (n == kTunnelEvent) out.push_back(payload);
    }
    return out;
  }

  // The arguments of the stand-in service's last launch, once there is one.
  std::vector<std::string> launch_args(std::chrono::milliseconds bound = 20s) {
    std::vector<std::string> args;
    // The result of the wait is not used: without a launch the file cannot be opened and the list
    // stays empty. The file outlasts a program restart, so a test that starts twice removes it in
    // between, or it would read the earlier pipe name.
    eventually([&] { return fs::exists(tunnel_dir / "launch"); }, bound);
    std::ifstream in(tunnel_dir / "launch");
    for (std::string l; std::getline(in, l);) args.push_back(l);
    return args;
  }
  std::string launched_pipe() {
    auto args = launch_args();
    // The arguments begin with run, --pipe and the name, hence index 2; a shorter list gives an
    // empty name.
    return args.size() > 2 ? args[2] : std::string();
  }

  // Serves a pipe of the given name with the handler.
  FakeService& serve(const std::string& name, FakeService::Handler h) {
    services.push_back(std::make_unique<FakeService>(pipes.string(), name, std::move(h)));
    return *services.back();
  }

  // A stored pipe of an earlier start, served by a service answering `status`.
  FakeService& earlier_service(const json& status) {
    const std::string name = std::string(platform::kPipePrefix) + std::string(32, 'e');
    state->tunnel.pipe_name.set(name);
    return serve(name, [status](const json&) { return FakeService::line(status); });
  }

  // Everything the program said where the key could show.
  std::string everything_said() const {
    std::string all;
    for (const auto& [n, p] : app->events()) all += n + p.dump();
    for (const auto& c : app->calls()) all += c;
    std::ifstream in(dir / "ps-ops.log");
    all += std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return all;
  }

  fs::path dir, pipes, data, res, tunnel_dir, service;
  EnvProcesses processes;
  // Empty unless a test sets it before start(). The program holds a plain pointer to it, so it
  // must live until the program is gone.
  std::unique_ptr<ThrowingProcesses> throwing;
  std::shared_ptr<core::AppState> state;
  std::unique_ptr<framework::HeadlessApp> app;
  std::vector<std::unique_ptr<FakeService>> services;
};

// A service that runs a session: the start gets its status; each status
// poll gets the next state of the script, the last one repeated.
struct Script {
  std::vector<std::string> states;
  std::atomic<size_t> polls{0};
  std::optional<std::string> operator()(const json& req) {
    const std::string cmd = req.value("cmd", "");
    if (cmd == "start") {
      return FakeService::line(json{{"ok", true}, {"status", status("waiting")}});
    }
    if (cmd == "stop") return FakeService::line(json{{"ok", true}});
    // The count goes up by one for each poll and the index stops at the last state: with four
    // states, the fifth and later polls still use index 3. The list must not be empty, since its
    // size minus one would wrap around.
    const size_t i = std::min(polls++, states.size() - 1);
    return FakeService::line(status(states[i]));
  }
  // Also builds the expected values in the tests, so replies and expectations cannot drift apart.
  // The stopReason is present for "stopped" alone.
  static json status(const std::string& state) {
    json s{{"state", state}, {"gameId", "cs2"}, {"gameName", "Counter"}, {"rxBytes", 12}};
    if (state == "stopped") s["stopReason"] = "game_exited";
    return s;
  }
};

TEST_F(Tunnel, AStartHandsTheSessionOverAndTheWatcherFollowsItToItsEnd) {
  start();
  auto script = std::make_shared<Script>();
  script->states = {"connecting", "connected", "connected", "stopped"};
  // The start command blocks until the service has answered, so the service has to be raised on
  // another thread. That thread learns the pipe name from the launch, as the name is drawn anew
  // for each start.
  std::thread server([&] {
    const std::string name = launched_pipe();
    // The pipe appears a little after the launch: the start retries.
    std::this_thread::sleep_for(200ms);
    serve(name, [script](const json& r) { return (*script)(r); });
  });
  Answer a = call("tunnel_start", json{{"session", a_session()}});
  server.join();
  ASSERT_TRUE(a.ok()) << a.error().message;
  // The command answers with the status inside the reply, not with the reply and its ok.
  EXPECT_EQ(a.value(), Script::status("waiting"));

  // The service was started with its four flags, our pid and the user's SID.
  auto args = launch_args();
  // Nine arguments also show that the quoting held: the log path contains a blank and quotes, yet
  // arrives as one.
  ASSERT_EQ(args.size(), 9u);
  EXPECT_EQ(args[0], "run");
  EXPECT_EQ(args[1], "--pipe");
  EXPECT_EQ(args[3], "--parent");
  EXPECT_EQ(args[4], std::to_string(getpid()));
  EXPECT_EQ(args[5], "--sid");
  EXPECT_EQ(args[6], "S-1-22-1-" + std::to_string(getuid()));
  EXPECT_EQ(args[7], "--log");
  EXPECT_EQ(args[8], (data / "tunnel.log").string());
  EXPECT_EQ(current_pipe(state->tunnel), args[2]);

  // The key verb with --reveal, then exactly one start request with the
  // trimmed session, the key and the command.
  std::ifstream key_args(tunnel_dir / "key-args");
  std::string k((std::istreambuf_iterator<char>(key_args)), std::istreambuf_iterator<char>());
  EXPECT_EQ(k, "key\n--file\n" + (data / "tunnel.key").string() + "\n--reveal\n");
  // The last poll has to be over before the requests and events are read.
  ASSERT_TRUE(eventually([&] {
    return !tunnel_events().empty() && tunnel_events().back().value("state", "") == "stopped";
  }));
  const auto requests = services[0]->requests();
  ASSERT_GE(requests.size(), 1u);
  json expected = a_session();
  // Only exclude disappears. The page's cmd "stop" and its privateKey are overwritten, so a page
  // can neither turn the request into another command nor choose the key.
  expected.erase("exclude");
  expected["cmd"] = "start";
  expected["privateKey"] = kPrivateKey;
  EXPECT_EQ(requests[0], expected);

  // starting, the start's status, then every poll until the first inactive
  // one; the watcher then ends.
  const auto events = tunnel_events();
  // Six is "starting", the start's "waiting" and the four scripted states.
  ASSERT_GE(events.size(), 6u);
  // This event is built from the session alone, before a service exists to report anything.
  EXPECT_EQ(events[0], (json{{"gameId", "cs2"}, {"gameName", "Counter"}, {"state", "starting"}}));
  EXPECT_EQ(events[1], Script::status("waiting"));
  std::vector<std::string> states;
  for (size_t i = 2; i < events.size(); ++i) states.push_back(events[i]["state"]);
  EXPECT_EQ(states, (std::vector<std::string>{"connecting", "connected", "connected", "stopped"}));
  EXPECT_EQ(events.back(), Script::status("stopped"));
  // Four watch intervals without a new event show that the watcher has ended.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(tunnel_events().size(), events.size()) << "the watcher went on after stopped";
  EXPECT_EQ(state->tunnel_state.get(), Script::status("stopped"));
  // The session ended by itself: the name stays until something notices.
  EXPECT_EQ(current_pipe(state->tunnel), args[2]);

  // The key went only into the start request.
  EXPECT_EQ(everything_said().find(kPrivateKey), std::string::npos);
  EXPECT_EQ(a.value().dump().find(kPrivateKey), std::string::npos);
}

TEST_F(Tunnel, AMissingGameIdStartsWithNullAndAReplyWithoutStatusAnswersNull) {
  start();
  std::thread server([&] {
    serve(launched_pipe(), [](const json& r) -> std::optional<std::string> {
      // Accepted but without a status: the answer is null, and the same null is published as an
      // event.
      if (r.value("cmd", "") == "start") return FakeService::line(json{{"ok", true}});
      return FakeService::line(Script::status("stopped"));
    });
  });
  json s = a_session();
  // The missing id must show up as an explicit null in the starting event, so the key is there in
  // either case.
  s["game"].erase("id");
  Answer a = call("tunnel_start", json{{"session", s}});
  server.join();
  ASSERT_TRUE(a.ok()) << a.error().message;
  EXPECT_EQ(a.value(), json(nullptr));
  const auto events = tunnel_events();
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events[0], (json{{"gameId", nullptr}, {"gameName", "Counter"}, {"state", "starting"}}));
  EXPECT_EQ(events[1], json(nullptr));
}

TEST_F(Tunnel, ABadSessionIsRefusedWithNothingPublishedOrStarted) {
  start();
  // In turn: no object at all, neither device nor conf, and an empty process list. The check comes
  // before "starting" is published, so a refused session leaves the displayed state as it was.
  for (json s : {json(5), json{{"game", json{{"processes", {"a.exe"}}}}},
                 json{{"conf", "c"}, {"game", json{{"processes", json::array()}}}}}) {
    Answer a = call("tunnel_start", json{{"session", s}});
    ASSERT_FALSE(a.ok());
    EXPECT_EQ(a.error().message, "bad_request") << s;
  }
  // Here the argument itself is absent, which is reported with the key's name and not as
  // bad_request.
  Answer missing = call("tunnel_start", json::object());
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().message.find("missing required key session"), std::string::npos);
  EXPECT_TRUE(tunnel_events().empty());
  EXPECT_EQ(processes.runs_of("powershell"), 0);
  EXPECT_FALSE(fs::exists(tunnel_dir / "key-args"));
}

// Every failure after `starting`: the command's error, `off` with it
// published last, and no pipe name left behind.
struct Failure {
  const char* what;
  // Runs after the defaults are restored and before the program starts. It may be empty, as may
  // the service below.
  std::function<void(Tunnel&)> arrange;
  std::function<std::optional<std::string>(const json&)> service;  // none: no pipe ever
  std::string error;
  // Whether the service program got as far as noting its launch. Failures of the key, the program
  // path or the prompt come earlier and must leave no launch behind.
  bool launched;
  // Whether a stop follows the failed start. A service that was reached is told to end, because
  // its pipe name is forgotten and nothing could stop it later.
  bool stop_sent;
};

class StartFailures : public Tunnel {};

TEST_F(StartFailures, PublishOffWithTheErrorAndLeaveNoPipeBehind) {
  const Failure cases[] = {
      {"refused prompt", [](Tunnel& t) { t.processes.set("TALVO_PS_UAC", "cancel"); }, nullptr,
       "uac_denied", false, false},
      {"key answer without a private key",
       [](Tunnel& t) {
         // With neither a private key nor an error text in the answer, the error falls back to the
         // plain word "key".
         t.set_key_answer(json{{"publicKey", "PUB"}});
       },
       nullptr, "key", false, false},
      {"key verb fails",
       [](Tunnel& t) {
         // An error text from the key verb is passed on unchanged.
         t.set_key_answer(json{{"ok", false}, {"error", "key: sealed by another"}});
       },
       nullptr, "key: sealed by another", false, false},
      {"no service program", [](Tunnel& t) { fs::remove(t.service); }, nullptr, "engine", false,
       false},
      {"a double quote in the program's path",
       [](Tunnel& t) { t.use_resource_folder("res \"q\""); }, nullptr, "failed", false, false},
      {"service refuses the session", nullptr,
       [](const json& r) -> std::optional<std::string> {
         // The command answers with the error word; the detail beside it does not appear.
         if (r.value("cmd", "") == "start")
           return FakeService::line(
               json{{"detail", "wintun_missing: no"}, {"error", "wintun_missing"}, {"ok", false}});
         return FakeService::line(json{{"ok", true}});
       },
       "wintun_missing", true, true},
      {"not ok without an error word", nullptr,
       [](const json&) {
         // The text "yes" is not the boolean true, so the start counts as refused, and without an
         // error word it becomes "failed".
         return FakeService::line(json{{"ok", "yes"}});
       },
       "failed", true, true},
      {"connection closed without a reply", nullptr,
       [](const json& r) -> std::optional<std::string> {
         // The service may have taken the session before it closed the connection, so the lost
         // reply is followed by a stop as well.
         if (r.value("cmd", "") == "start") return std::nullopt;
         return FakeService::line(json{{"ok", true}});
       },
       "pipe", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    services.clear();
    app.reset();
    // Brings back the service program that one row deletes and the folder that another replaces.
    // Without this a row would inherit the failure of the one before it.
    use_resource_folder("res o'b\u2019x");
    // A launch file left by an earlier row would give the helper thread an old pipe name and make
    // the launched check meaningless.
    fs::remove(tunnel_dir / "launch");
    processes.set("TALVO_PS_UAC", "accept");
    set_key_answer(json{{"privateKey", kPrivateKey}, {"publicKey", "PUB"}});
    if (c.arrange) c.arrange(*this);
    start();
    std::thread server;
    FakeService* svc = nullptr;
    std::atomic<bool> served{false};
    // Rows without a service get no thread, because it would wait the full 20 seconds for a launch
    // that does not come.
    if (c.service) {
      server = std::thread([&] {
        svc = &serve(launched_pipe(), c.service);
        served = true;
      });
    }
    Answer a = call("tunnel_start", json{{"session", a_session()}});
    if (server.joinable()) server.join();
    ASSERT_FALSE(a.ok());
    EXPECT_EQ(a.error().message, c.error);
    ASSERT_FALSE(tunnel_events().empty());
    // The published error is the same word the command answered, and the stored status matches it,
    // so a later tunnel_status reports the failure too.
    EXPECT_EQ(tunnel_events().back(), (json{{"error", c.error}, {"state", "off"}}));
    EXPECT_EQ(state->tunnel_state.get(), (json{{"error", c.error}, {"state", "off"}}));
    EXPECT_EQ(current_pipe(state->tunnel), std::nullopt);
    EXPECT_EQ(fs::exists(tunnel_dir / "launch"), c.launched);
    if (svc) {
      svc->stop();
      std::vector<std::string> cmds = svc->commands();
      EXPECT_EQ(cmds, c.stop_sent ? (std::vector<std::string>{"start", "stop"})
                                  : (std::vector<std::string>{"start"}));
    }
    EXPECT_EQ(everything_said().find(kPrivateKey), std::string::npos);
    EXPECT_EQ(a.error().message.find(kPrivateKey), std::string::npos);
  }
}

TEST_F(Tunnel, AServiceThatNeverCreatesItsPipeTimesOut) {
  TunnelTiming t = fast();
  // A retry every 20 milliseconds makes for at most about 15 tries before the deadline. A pipe
  // that is not there yet is normal during a start, so the error is "timeout" and not
  // "not_running".
  t.start_deadline = 300ms;
  start(t);
  const auto t0 = std::chrono::steady_clock::now();
  Answer a = call("tunnel_start", json{{"session", a_session()}});
  ASSERT_FALSE(a.ok());
  EXPECT_EQ(a.error().message, "timeout");
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 300ms);
  EXPECT_TRUE(fs::exists(tunnel_dir / "launch"));
  EXPECT_EQ(tunnel_events().back(), (json{{"error", "timeout"}, {"state", "off"}}));
  EXPECT_EQ(current_pipe(state->tunnel), std::nullopt);
}

TEST_F(Tunnel, AStoredPipeWhoseServiceStillRunsASessionMakesTheStartBusy) {
  start();
  // An active session found under the stored name blocks the start after one status request,
  // before a prompt or a launch.
  FakeService& old = earlier_service(Script::status("connected"));
  const auto name = current_pipe(state->tunnel);
  Answer a = call("tunnel_start", json{{"session", a_session()}});
  ASSERT_FALSE(a.ok());
  EXPECT_EQ(a.error().message, "busy");
  // This is the failure that keeps the name: it belongs to the session still running, which could
  // not be reached without it.
  EXPECT_EQ(current_pipe(state->tunnel), name);
  EXPECT_EQ(tunnel_events().back(), (json{{"error", "busy"}, {"state", "off"}}));
  EXPECT_FALSE(fs::exists(tunnel_dir / "launch"));
  old.stop();
  EXPECT_EQ(old.commands(), std::vector<std::string>{"status"});
}

TEST_F(Tunnel, AStoredPipeWhoseServiceStoppedOrWentIsForgottenAndTheStartGoesOn) {
  for (bool gone : {false, true}) {
    SCOPED_TRACE(gone ? "gone" : "stopped");
    services.clear();
    app.reset();
    fs::remove(tunnel_dir / "launch");
    start();
    FakeService& old = earlier_service(Script::status("stopped"));
    // One round leaves a service that answers "stopped", the other a name with no service behind
    // it. Neither is a session in progress, so both must let the new start through.
    if (gone) old.stop();
    std::thread server([&] {
      serve(launched_pipe(), [](const json& r) -> std::optional<std::string> {
        if (r.value("cmd", "") == "start")
          return FakeService::line(json{{"ok", true}, {"status", Script::status("waiting")}});
        return FakeService::line(Script::status("stopped"));
      });
    });
    Answer a = call("tunnel_start", json{{"session", a_session()}});
    server.join();
    ASSERT_TRUE(a.ok()) << a.error().message;
    // The stored name must be the launched one; the forgotten name must not come back.
    EXPECT_EQ(current_pipe(state->tunnel), launched_pipe());
  }
}

TEST_F(Tunnel, AStartJobThatFailsToCompletePublishesOffInsteadOfLeavingStarting) {
  // Must come before start(), which takes the pointer. The exception then strikes after "starting"
  // was published, so the start has to publish an end of its own.
  throwing = std::make_unique<ThrowingProcesses>();
  start();
  Answer a = call("tunnel_start", json{{"session", a_session()}});
  ASSERT_FALSE(a.ok());
  EXPECT_EQ(a.error().message, "failed");
  const auto events = tunnel_events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0]["state"], "starting");
  EXPECT_EQ(events[1], (json{{"error", "failed"}, {"state", "off"}}));
  EXPECT_EQ(state->tunnel_state.get(), events[1]);
}

TEST_F(Tunnel, StatusWithoutAPipeAnswersTheLastPublishedOneAndTouchesNothing) {
  start();
  Answer a = call("tunnel_status");
  ASSERT_TRUE(a.ok());
  // A program that has not started a tunnel yet already has a status to answer with.
  EXPECT_EQ(a.value(), (json{{"state", "off"}}));
  // Setting the state directly stands for an earlier failure; the command must return it whole,
  // with its error.
  state->tunnel_state.set(json{{"error", "uac_denied"}, {"state", "off"}});
  a = call("tunnel_status");
  EXPECT_EQ(a.value(), (json{{"error", "uac_denied"}, {"state", "off"}}));
  EXPECT_TRUE(tunnel_events().empty());
}

TEST_F(Tunnel, StatusPassesTheReplyOnOrForgetsAGoneServiceWithoutPublishing) {
  start();
  // Unknown keys, a list and a null show that the reply is handed on as it is and not rebuilt from
  // known fields.
  const json odd{{"state", "connected"}, {"extra", {1, 2}}, {"handshakeAt", nullptr}};
  FakeService& svc = earlier_service(odd);
  Answer a = call("tunnel_status");
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(a.value(), odd);
  EXPECT_TRUE(current_pipe(state->tunnel).has_value());
  svc.stop();
  a = call("tunnel_status");
  EXPECT_EQ(a.value(), (json{{"state", "off"}, {"stopReason", "gone"}}));
  EXPECT_EQ(current_pipe(state->tunnel), std::nullopt);
  EXPECT_TRUE(tunnel_events().empty());
  // The "gone" answer goes to the caller alone: the stored status keeps its earlier value, without
  // a stopReason.
  EXPECT_EQ(state->tunnel_state.get(), (json{{"state", "off"}}));
}

TEST_F(Tunnel, StopAnswersAndPublishesWhatTheServiceEndedWith) {
  struct Case {
    const char* what;
    std::vector<std::string> states;  // status answers after the stop; empty: the service exits
    json expected;
    // How many status requests may follow the stop. The third row shows the limit: a service that
    // still answers "connected" after 25 polls is given up on and reported as stopped by the user.
    size_t status_polls;
  } cases[] = {
      {"stopping then stopped", {"stopping", "stopping", "stopped"}, Script::status("stopped"), 3},
      {"exits before stopped", {}, json{{"state", "stopped"}, {"stopReason", "user"}}, 0},
      {"keeps answering connected",
       {"connected"},
       json{{"state", "stopped"}, {"stopReason", "user"}},
       25},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    services.clear();
    app.reset();
    start();
    const std::string name = std::string(platform::kPipePrefix) + std::string(32, 'c');
    state->tunnel.pipe_name.set(name);
    auto script = std::make_shared<Script>();
    // Script needs at least one state. In the row without states this one is not reached, because
    // the service hangs up at the stop.
    script->states = c.states.empty() ? std::vector<std::string>{"connected"} : c.states;
    // The handler needs the service it belongs to, which exists once serve returns. The first
    // request comes with the call below, so the pointer is set by then.
    FakeService* svc = nullptr;
    svc = &serve(name, [&, script](const json& r) -> std::optional<std::string> {
      if (r.value("cmd", "") == "stop") {
        if (c.states.empty()) svc->hang_up();
        return FakeService::line(json{{"ok", true}});
      }
      return (*script)(r);
    });
    Answer a = call("tunnel_stop");
    ASSERT_TRUE(a.ok());
    EXPECT_EQ(a.value(), c.expected);
    // One event per stop: the "stopping" states in between are polled but not published.
    EXPECT_EQ(tunnel_events(), std::vector<json>{c.expected});
    EXPECT_EQ(current_pipe(state->tunnel), std::nullopt);
    svc->stop();
    auto cmds = svc->commands();
    ASSERT_FALSE(cmds.empty());
    EXPECT_EQ(cmds[0], "stop");
    EXPECT_EQ(cmds.size() - 1, c.status_polls);
  }
}

TEST_F(Tunnel, StopWithoutAPipeAnswersAndPublishesOff) {
  start();
  Answer a = call("tunnel_stop");
  ASSERT_TRUE(a.ok());
  // Unlike tunnel_status, a stop with nothing to stop still publishes, so a listener showing an
  // older error gets a fresh "off".
  EXPECT_EQ(a.value(), (json{{"state", "off"}}));
  EXPECT_EQ(tunnel_events(), (std::vector<json>{json{{"state", "off"}}}));
}

TEST_F(Tunnel, AWatcherEndsOnAStatusWithoutStateAndOnAForgottenPipe) {
  for (bool forget : {false, true}) {
    SCOPED_TRACE(forget ? "forgotten" : "no state");
    services.clear();
    app.reset();
    fs::remove(tunnel_dir / "launch");
    start();
    auto polls = std::make_shared<std::atomic<int>>(0);
    std::thread server([&] {
      serve(launched_pipe(), [polls, forget](const json& r) -> std::optional<std::string> {
        if (r.value("cmd", "") == "start")
          return FakeService::line(json{{"ok", true}, {"status", Script::status("waiting")}});
        // Without forget, polls 1 and 2 answer "connected" and the third has no state. With forget
        // the service stays connected, so the missing name is what ends the watcher.
        if (++*polls < 3 || forget) return FakeService::line(Script::status("connected"));
        return FakeService::line(json{{"rxBytes", 1}});
      });
    });
    Answer a = call("tunnel_start", json{{"session", a_session()}});
    server.join();
    ASSERT_TRUE(a.ok());
    if (forget) {
      ASSERT_TRUE(eventually([&] { return *polls >= 2; }));
      // Clears the name while the service is still answering; the watcher has to notice this by
      // itself.
      forget_pipe(state->tunnel, *current_pipe(state->tunnel));
    }
    // A status without a state is published as it came before the watcher ends; a forgotten pipe
    // is reported as a plain "off".
    const json last = forget ? json{{"state", "off"}} : json{{"rxBytes", 1}};
    ASSERT_TRUE(eventually([&] { return tunnel_events().back() == last; }));
    const size_t n = tunnel_events().size();
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(tunnel_events().size(), n) << "the watcher went on";
  }
}

// A stop, then a new start while the first session's watcher still sleeps:
// the new service takes a while to listen, and the first watcher must not
// find it gone and forget its name (the new session would run on unseen).
TEST_F(Tunnel, ANewStartRightAfterAStopIsNotLostToTheEarlierWatcher) {
  TunnelTiming t = fast();
  // The second service listens after 2.5 seconds, so a watcher that wakes each second would look
  // at least twice while the new name has no service behind it.
  t.watch_interval = 1s;
  start(t);
  auto first = std::make_shared<Script>();
  // This service does not report "stopped", so the stop runs through its 25 short polls. That
  // takes far less than the watcher's second of sleep.
  first->states = {"connected"};
  std::thread server1(
      [&] { serve(launched_pipe(), [first](const json& r) { return (*first)(r); }); });
  Answer a = call("tunnel_start", json{{"session", a_session()}});
  server1.join();
  ASSERT_TRUE(a.ok()) << a.error().message;
  const std::optional<std::string> name1 = current_pipe(state->tunnel);
  ASSERT_TRUE(name1);
  // Right after the watcher's first poll, so that it sleeps through what follows.
  ASSERT_TRUE(eventually([&] { return first->polls >= 1; }));
  ASSERT_TRUE(call("tunnel_stop").ok());
  // Without this the second thread would read the first launch and serve the old name.
  fs::remove(tunnel_dir / "launch");

  auto second = std::make_shared<Script>();
  second->states = {"connected"};
  std::thread server2([&] {
    const std::string name = launched_pipe();
    // Longer than two watch intervals and well below the start deadline of 10 seconds, so the
    // start keeps retrying and succeeds.
    std::this_thread::sleep_for(2500ms);
    serve(name, [second](const json& r) { return (*second)(r); });
  });
  a = call("tunnel_start", json{{"session", a_session()}});
  server2.join();
  ASSERT_TRUE(a.ok()) << a.error().message;
  const std::optional<std::string> name2 = current_pipe(state->tunnel);
  ASSERT_TRUE(name2) << "the new session's pipe name was forgotten";
  EXPECT_NE(*name2, *name1);
  // Two polls of the new service show that the second session has a watcher of its own.
  ASSERT_TRUE(eventually([&] { return second->polls >= 2; }, 10s));
  EXPECT_EQ(current_pipe(state->tunnel), name2);
  EXPECT_EQ(tunnel_events().back(), Script::status("connected"));
  EXPECT_EQ(call("tunnel_status").value(), Script::status("connected"));
}

TEST_F(Tunnel, TheTraysStatusItemStopsOnlyTheTunnelWhenOneRuns) {
  start();
  // Game DNS mode is on as well, so the item has two things it could end and must choose the
  // tunnel.
  state->dns_state.set(core::DnsStatus{.active = true, .server = "10.9.8.7", .zones = 1});
  FakeService& svc = earlier_service(Script::status("stopped"));
  app->click_menu_item("main", "stop");
  ASSERT_TRUE(app->wait_for([&] { return !tunnel_events().empty(); }, 20s));
  EXPECT_EQ(tunnel_events().back(), Script::status("stopped"));
  // Checked with no further wait after the event, so the name has to be cleared before the final
  // status is published.
  EXPECT_EQ(current_pipe(state->tunnel), std::nullopt);
  svc.stop();
  EXPECT_EQ(svc.commands(), (std::vector<std::string>{"stop", "status"}));
  // Game DNS mode was left alone: no PowerShell ran.
  EXPECT_EQ(processes.runs_of("powershell"), 0);
  EXPECT_FALSE(app->exit_code().has_value());
}

TEST_F(Tunnel, TheTraysStatusItemTurnsDnsModeOffWhenNoTunnelIsKnown) {
  for (bool dns_on : {true, false}) {
    SCOPED_TRACE(dns_on ? "dns on" : "nothing on");
    app.reset();
    start();
    state->dns_state.set(core::DnsStatus{.active = dns_on});
    // The count runs on across both rounds because the processes belong to the fixture, so each
    // round compares with its own start.
    const int before = processes.runs_of("powershell");
    app->click_menu_item("main", "stop");
    if (dns_on) {
      // The removal runs elevated, then the state is read back.
      EXPECT_TRUE(eventually([&] { return processes.runs_of("powershell") >= before + 2; }));
    } else {
      // There is no event to wait for when nothing should happen, so a fixed pause gives a wrong
      // run time to show up.
      std::this_thread::sleep_for(200ms);
      EXPECT_EQ(processes.runs_of("powershell"), before);
    }
    EXPECT_TRUE(tunnel_events().empty());
  }
}

TEST_F(Tunnel, QuitStopsARunningTunnelFirstThenEndsWithExitCodeZero) {
  start();
  FakeService& svc = earlier_service(Script::status("stopped"));
  app->click_menu_item("main", "quit");
  ASSERT_TRUE(app->wait_for([&] { return app->exit_code().has_value(); }, 20s));
  EXPECT_EQ(*app->exit_code(), 0);
  svc.stop();
  EXPECT_EQ(svc.commands(), (std::vector<std::string>{"stop", "status"}));
  // The final status is published before the program ends, so the stop is waited for and not just
  // sent.
  EXPECT_EQ(tunnel_events(), std::vector<json>{Script::status("stopped")});
}

TEST_F(Tunnel, QuitWithoutATunnelEndsAtOnce) {
  start();
  app->click_menu_item("main", "quit");
  ASSERT_TRUE(app->wait_for([&] { return app->exit_code().has_value(); }, 20s));
  EXPECT_EQ(*app->exit_code(), 0);
  // Quitting without a pipe skips the stop altogether; tunnel_stop would have published "off"
  // here.
  EXPECT_TRUE(tunnel_events().empty());
}

// The program's own wiring (app_builder, as run_app builds it) runs tunnel
// control with the program's settings only: a pipe folder with a trusted
// uid and processes of a test's own, merely managed in the app, reach
// nothing through the commands, the tray or game DNS mode's stop hook.
class ProgramWiring : public Tunnel {
 protected:
  void SetUp() override {}  // nothing is launched: neither root nor TUN needed
};

TEST_F(ProgramWiring, TakesNoTunnelSettingsFromManagedState) {
  framework::HeadlessApp::Options o;
  o.local_data_dir = data;
  o.resource_dir = res;
  o.args = {"talvo", "--minimized"};
  // Built directly and not through the fixture's start(), which would pass in the test's own
  // settings and so defeat the purpose.
  app = std::make_unique<framework::HeadlessApp>(app::app_builder().take(), app::build_app_config(),
                                                 o);
  platform::testing::FakeProcesses stray_processes;
  ControlPlatform stray_control = system_control_platform();
  stray_control.processes = &stray_processes;
  // Managed before the start, so the program's setup could find both if it looked for them.
  app->manage(std::make_shared<PipeClientOptions>(PipeClientOptions{{pipes.string(), getuid()}}));
  app->manage(std::make_shared<ControlPlatform>(stray_control));
  ASSERT_TRUE(app->start().ok());
  // The program made its own state here, and earlier_service needs it to store the pipe name.
  state = app->state<core::AppState>();
  ASSERT_NE(state, nullptr);

  // A service in the stray folder that would answer as a running session.
  FakeService& stray = earlier_service(Script::status("connected"));
  const std::string name = current_pipe(state->tunnel).value_or("");
  // The program's pipe folder has no pipe of that name: the service is gone.
  Answer status = call("tunnel_status");
  ASSERT_TRUE(status.ok()) << status.error().message;
  EXPECT_EQ(status.value(), (json{{"state", "off"}, {"stopReason", "gone"}}));

  // The tray's status item and the stop hook stop through the program's
  // folder too, and forget the name.
  state->tunnel.pipe_name.set(name);
  app->click_menu_item("main", "stop");
  ASSERT_TRUE(eventually([&] { return !current_pipe(state->tunnel); }));
  state->tunnel.pipe_name.set(name);
  auto env = dns::dns_env(*app);
  ASSERT_TRUE(env && env->stop_tunnel);
  // The hook returns a task that runs on the program's runtime, so its effect has to be waited
  // for.
  app->runtime().spawn(env->stop_tunnel(*app), "stop");
  ASSERT_TRUE(eventually([&] { return !current_pipe(state->tunnel); }));
  stray.stop();
  // Not even a status request may arrive: one would mean that the managed pipe folder had been
  // used.
  EXPECT_TRUE(stray.requests().empty());

  // The one-shot runs start the program's processes, not the stray ones.
  Answer vpns = call("other_vpns");
  ASSERT_TRUE(vpns.ok()) << vpns.error().message;
  EXPECT_EQ(vpns.value(), json::array());
  EXPECT_TRUE(stray_processes.runs().empty());
  // The program must end before the local stray_processes, to which a managed object still points.
  app.reset();
}

}  // namespace
}  // namespace talvo::tunnel_control
