/*
 * Sends invocations through dispatch_with against a small hand-made command table, so argument
 * checks, refusal texts and reply counts can be asserted without the program's real handlers.
 * shaped_table builds the entries, the Dispatch fixture puts them behind a headless app's invoke
 * handler, and call() hands back the answer. Handlers answer either at once or as a coroutine, and
 * both kinds share the same argument checks. Two tests skip the app's invoke and pass their own
 * Invocation, to watch the reply channel directly. The closing test leaves the hand-made table
 * aside and pins the names, kinds and keys of command_table().
 */
#include <gtest/gtest.h>

#include "src/app/command_table.h"
#include "src/core/command.h"
#include "src/framework/headless.h"

namespace talvo::app {
namespace {

using framework::Answer;
using framework::App;
using framework::HeadlessApp;
using nlohmann::json;

// Commands shaped like the program's, with handlers that echo what they got.
core::CommandTable shaped_table(int& set_mini_runs) {
  // Holds the caller's counter by reference, so the counter must outlive the table. set_autostart
  // shares this handler, which means a wrongly accepted set_autostart would also raise the count.
  auto echo_now = [&set_mini_runs](App&, const core::Args& a) -> core::CommandResult {
    ++set_mini_runs;
    return json(a.boolean("mini"));
  };
  // Takes Args by value so that the coroutine frame owns them; a reference could dangle once the
  // coroutine has suspended and the dispatching call has returned.
  auto echo_task = [](App&, core::Args a) -> asio::awaitable<core::CommandResult> {
    json out = json::object();
    for (const char* k : {"method", "path", "body", "session", "games", "url", "exe"}) {
      // Keys that has() denies are left out, so the echo shows which arguments counted as absent.
      // An optional argument sent as null belongs with those, while a required Any argument keeps
      // its null.
      if (a.has(k)) out[k] = a.any(k);
    }
    if (auto f = a.text_map("fields")) out["fields"] = *f;
    co_return out;
  };
  // An entry is name, arguments, immediate handler, coroutine handler, with exactly one of the two
  // handlers filled in. A trailing true marks an argument as optional. The order of the arguments
  // matters, because the first bad one in this order is the one a refusal names.
  return {
      {"set_mini", {{"mini", core::ArgType::Boolean}}, echo_now, {}},
      {"set_autostart", {{"on", core::ArgType::Boolean}}, echo_now, {}},
      {"api_request",
       {{"method", core::ArgType::Text},
        {"path", core::ArgType::Text},
        {"body", core::ArgType::Any, true}},
       {},
       echo_task},
      {"api_upload",
       {{"path", core::ArgType::Text},
        {"field", core::ArgType::Text},
        {"filePath", core::ArgType::Text},
        {"fields", core::ArgType::TextMap, true}},
       {},
       echo_task},
      {"tunnel_start", {{"session", core::ArgType::Any}}, {}, echo_task},
      {"games_detect", {{"games", core::ArgType::Any}}, {}, echo_task},
      {"game_launch",
       {{"url", core::ArgType::Text, true}, {"exe", core::ArgType::Text, true}},
       {},
       echo_task},
      {"task_throws",
       {},
       {},
       [](App&, core::Args) -> asio::awaitable<core::CommandResult> {
         // The co_return after the throw can't be reached, but it makes the lambda a coroutine.
         // The exception therefore surfaces when the task is awaited and not while the handler is
         // being called.
         throw std::runtime_error("pipe broke");
         co_return json(nullptr);
       }},
      {"now_throws",
       {},
       [](App&, const core::Args&) -> core::CommandResult {
         // The immediate counterpart: this exception leaves the handler during the call itself,
         // and its text must still become the answer.
         throw std::runtime_error("registry broke");
       },
       {}},
  };
}

// Owns the counter, the table and the app that uses them. The invoke handler captures this, so the
// table has to stay in place for as long as the app can dispatch.
class Dispatch : public ::testing::Test {
 protected:
  Dispatch() : table_(shaped_table(set_mini_runs_)) {
    framework::AppBuilder b;
    b.invoke_handler(
        [this](App& app, framework::Invocation& inv) { return dispatch_with(table_, app, inv); });
    framework::AppConfig config;
    config.windows.push_back({.label = "main", .visible = false});
    app_ = std::make_unique<HeadlessApp>(b.take(), config, HeadlessApp::Options{});
    // ASSERT macros can't be used in a constructor, so a failed start is recorded and the test
    // goes on.
    EXPECT_TRUE(app_->start().ok());
  }

  // An unanswered invocation is recorded as a test failure and turned into a failed Answer, so
  // callers can go on inspecting the result without touching an empty optional.
  Answer call(const std::string& name, json args = json::object()) {
    auto a = app_->invoke(name, std::move(args));
    EXPECT_TRUE(a.has_value()) << name << " did not answer";
    return a ? *a : Answer(framework::fail("no answer"));
  }

  // Declared ahead of table_ because the table's handlers are built with a reference to it.
  // Members are destroyed in reverse, so app_ goes first, while the table its handler reads still
  // exists.
  int set_mini_runs_ = 0;
  core::CommandTable table_;
  std::unique_ptr<HeadlessApp> app_;
};

// Names and keys match by exact case, and checking stops at the first bad argument in declared
// order. With method 5 and path 7 the refusal speaks of method alone. A bad value inside a text
// map is reported under the map's own key, so fields holding a: 1 names `fields`, not `a`.
TEST_F(Dispatch, RefusalsCarryTheExactTexts) {
  struct Case {
    std::string name;
    json args;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"Set_Mini", json::object(), "Command Set_Mini not found"},
      {"set-mini", json::object(), "Command set-mini not found"},
      {"set_mini", json::object(),
       "invalid args `mini` for command `set_mini`: command set_mini missing required key mini"},
      {"set_mini",
       {{"mini", "true"}},
       "invalid args `mini` for command `set_mini`: invalid type: string \"true\", expected a "
       "boolean"},
      {"set_mini",
       {{"mini", 1}},
       "invalid args `mini` for command `set_mini`: invalid type: integer `1`, expected a boolean"},
      {"set_autostart",
       {{"on", nullptr}},
       "invalid args `on` for command `set_autostart`: invalid type: null, expected a boolean"},
      {"api_request",
       {{"method", "GET"}},
       "invalid args `path` for command `api_request`: command api_request missing required key "
       "path"},
      {"api_request",
       {{"method", "GET"}, {"path", nullptr}},
       "invalid args `path` for command `api_request`: invalid type: null, expected a string"},
      {"api_request",
       {{"method", 5}, {"path", 7}},
       "invalid args `method` for command `api_request`: invalid type: integer `5`, expected a "
       "string"},
      {"api_upload", json::object(),
       "invalid args `path` for command `api_upload`: command api_upload missing required key "
       "path"},
      {"api_upload",
       {{"path", "/p"}, {"field", "f"}, {"filePath", "/x"}, {"fields", {{"a", 1}}}},
       "invalid args `fields` for command `api_upload`: invalid type: integer `1`, expected a "
       "string"},
      {"api_upload",
       {{"path", "/p"}, {"field", "f"}, {"filePath", "/x"}, {"fields", json::array()}},
       "invalid args `fields` for command `api_upload`: invalid type: sequence, expected a map"},
      {"tunnel_start", json::object(),
       "invalid args `session` for command `tunnel_start`: command tunnel_start missing required "
       "key session"},
      {"game_launch",
       {{"url", 1.5}},
       "invalid args `url` for command `game_launch`: invalid type: floating point `1.5`, "
       "expected a string"},
      {"task_throws", json::object(), "pipe broke"},
      {"now_throws", json::object(), "registry broke"},
  };
  for (const auto& c : cases) {
    auto a = call(c.name, c.args);
    // Stops the test here if a call was accepted, since the next line reads the error.
    ASSERT_FALSE(a.ok()) << c.name << " " << c.args.dump();
    EXPECT_EQ(a.error().message, c.error) << c.name << " " << c.args.dump();
  }
  EXPECT_EQ(set_mini_runs_, 0);  // a refused command does not run
}

// Undeclared keys such as extra are ignored, and accepted values reach the handler with their JSON
// type intact.
TEST_F(Dispatch, AcceptedArgumentsReachTheCommand) {
  auto a = call("set_mini", {{"mini", true}, {"extra", "ignored"}});
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(a.value(), true);
  EXPECT_EQ(set_mini_runs_, 1);

  // For the optional body, leaving it out and sending null must look the same to the handler, so
  // both echoes have to be equal.
  auto absent = call("api_request", {{"method", "GET"}, {"path", "/x"}});
  auto null_body = call("api_request", {{"method", "GET"}, {"path", "/x"}, {"body", nullptr}});
  ASSERT_TRUE(absent.ok() && null_body.ok());
  EXPECT_EQ(absent.value(), null_body.value());

  // games is required but of type Any, so null is a valid value here and is passed on as null,
  // unlike the optional body above.
  auto games = call("games_detect", {{"games", nullptr}});
  ASSERT_TRUE(games.ok());
  EXPECT_EQ(games.value(), (json{{"games", nullptr}}));

  // A null for an optional Text argument passes the type check and counts as absent, so the echo
  // holds just exe.
  auto launch = call("game_launch", {{"url", nullptr}, {"exe", "/g"}});
  ASSERT_TRUE(launch.ok());
  EXPECT_EQ(launch.value(), (json{{"exe", "/g"}}));

  auto upload = call(
      "api_upload", {{"path", "/p"}, {"field", "f"}, {"filePath", "/x"}, {"fields", {{"a", "b"}}}});
  ASSERT_TRUE(upload.ok());
  EXPECT_EQ(upload.value()["fields"], (json{{"a", "b"}}));
}

// dispatch_with returns false for an unknown name and leaves the reply open, so the caller can
// still answer. The \"not found\" texts tested above therefore come from the caller.
TEST_F(Dispatch, UnknownNameLeavesTheInvocationUntouched) {
  int answers = 0;
  framework::Invocation inv{"nope", json::object(),
                            framework::ReplyChannel([&](Answer) { ++answers; })};
  EXPECT_FALSE(dispatch_with(table_, *app_, inv));
  EXPECT_FALSE(inv.reply.answered());
  framework::Invocation known{
      "set_mini", {{"mini", false}}, framework::ReplyChannel([&](Answer) { ++answers; })};
  // No waiting is needed before the count is read: an immediate command has replied by the time
  // dispatch_with returns.
  EXPECT_TRUE(dispatch_with(table_, *app_, known));
  EXPECT_EQ(answers, 1);
}

// Coroutine commands may reply from another thread, so the map is touched under the mutex here, in
// the wait and in the final check.
TEST_F(Dispatch, ManyTasksAnswerEachExactlyOnce) {
  std::mutex m;
  std::map<int, int> answers;
  for (int i = 0; i < 50; ++i) {
    framework::Invocation inv{
        "tunnel_start", {{"session", i}}, framework::ReplyChannel([&, i](Answer a) {
          std::lock_guard g(m);
          // A correct answer adds 1, a failed or mixed-up one adds 100. Exactly 1 per key thus
          // means one right reply; a duplicate gives 2, a wrong session at least 100.
          answers[i] += a.ok() && a.value()["session"] == i ? 1 : 100;
        })};
    ASSERT_TRUE(dispatch_with(table_, *app_, inv));
  }
  EXPECT_TRUE(app_->wait_for([&] {
    std::lock_guard g(m);
    return answers.size() == 50;
  }));
  // The wait ends once 50 keys exist, which a second reply to the same key would not change. The
  // pause gives such late duplicates time to be counted.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::lock_guard g(m);
  for (const auto& [i, n] : answers) EXPECT_EQ(n, 1) << i;
}

TEST(CommandTable, NowAndTaskCommandsWithTheirArguments) {
  std::vector<std::string> now, task;
  for (const auto& c : command_table()) {
    // Comparing the two as booleans demands exactly one handler: both set or both empty fails.
    EXPECT_TRUE(static_cast<bool>(c.now) != static_cast<bool>(c.task)) << c.name;
    (c.now ? now : task).push_back(c.name);
  }
  // Vector equality covers order as well as content, so moving a command within the table fails
  // here too.
  EXPECT_EQ(now, (std::vector<std::string>{"site_url", "app_version", "device_name",
                                           "get_autostart", "set_autostart", "open_external",
                                           "tunnel_available", "set_mini"}));
  EXPECT_EQ(task, (std::vector<std::string>{"api_request", "api_upload", "pick_image", "dns_status",
                                            "dns_connect", "dns_disconnect", "register_ip",
                                            "dns_ping", "tunnel_key", "tunnel_forget_key",
                                            "games_detect", "game_launch", "other_vpns",
                                            "tunnel_start", "tunnel_status", "tunnel_stop"}));
  // Renders arguments in declared order, with a question mark after optional ones, so body of
  // api_request becomes \"body?\".
  std::map<std::string, std::vector<std::string>> keys;
  for (const auto& c : command_table()) {
    for (const auto& a : c.args) keys[c.name].push_back(a.key + (a.optional ? "?" : ""));
  }
  EXPECT_EQ(keys["api_request"], (std::vector<std::string>{"method", "path", "body?"}));
  EXPECT_EQ(keys["api_upload"], (std::vector<std::string>{"path", "field", "filePath", "fields?"}));
  EXPECT_EQ(keys["set_autostart"], std::vector<std::string>{"on"});
  EXPECT_EQ(keys["open_external"], std::vector<std::string>{"url"});
  EXPECT_EQ(keys["set_mini"], std::vector<std::string>{"mini"});
  // A command without arguments gets no entry in the loop, and operator[] then creates an empty
  // one. A misspelt name would pass as well, so the names themselves rest on the two lists above.
  EXPECT_TRUE(keys["pick_image"].empty());
  EXPECT_EQ(keys["dns_connect"], std::vector<std::string>{"server"});
  EXPECT_EQ(keys["dns_ping"], std::vector<std::string>{"server"});
  EXPECT_EQ(keys["games_detect"], std::vector<std::string>{"games"});
  EXPECT_EQ(keys["game_launch"], (std::vector<std::string>{"url?", "exe?"}));
  EXPECT_EQ(keys["tunnel_start"], std::vector<std::string>{"session"});
  for (const char* none : {"dns_status", "dns_disconnect", "register_ip", "tunnel_key",
                           "tunnel_forget_key", "other_vpns", "tunnel_status", "tunnel_stop"}) {
    EXPECT_TRUE(keys[none].empty()) << none;
  }
}

}  // namespace
}  // namespace talvo::app
