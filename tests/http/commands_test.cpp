/*
 * Runs the HTTP commands through the program's own command table, from named JSON arguments to the
 * answer a page would get. A fixture joins a local TLS test server, a data folder and a headless
 * app whose setup hook builds the state; a test may prepare session.json first, then calls
 * start(), then call(). What went over the wire is checked on the server's side, and the session
 * both in memory and on disk. Image picking is also tested directly against a fake dialog, without
 * the fixture.
 */
#include "src/http/commands.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "src/app/command_table.h"
#include "src/app/session_file.h"
#include "src/core/app_state.h"
#include "src/framework/headless.h"
#include "src/http/cookies.h"
#include "tests/http/test_server.h"

namespace talvo::http {
namespace {

using namespace std::chrono_literals;
using framework::Answer;
using framework::HeadlessApp;
using nlohmann::json;
using testing::TestServer;

// The program's command table on the headless framework, with an core::AppState
// built as start-up builds it (cookies read back from session.json) but
// around a client that talks to the local test server.
class HttpCommands : public ::testing::Test {
 protected:
  // The folder exists before start() runs, so a test can put a session.json there for start-up to
  // read.
  HttpCommands() : data_dir(server.dir() / "data") {
    std::filesystem::create_directories(data_dir);
  }

  // Call this once per test, after any session file is written: state and app are null until then.
  // The cookies are read inside the setup hook, so a file written later would not reach the
  // running state.
  void start() {
    framework::AppBuilder b;
    b.plugin_dialogs().invoke_handler(app::dispatch_command).setup([this](framework::App& a) {
      Client::Settings s;
      s.connect_timeout = 2s;
      // Shorter than the 10 s that call() waits, so a request that hangs ends in the client's own
      // timeout and still produces an answer.
      s.request_timeout = 4s;
      s.test_service_base = server.base();
      s.test_ca_file = server.ca_file().string();
      s.test_no_proxy = true;
      state = std::make_shared<core::AppState>(Client::create(s),
                                               app::read_session_file(data_dir / "session.json"),
                                               data_dir, server.dir());
      a.manage(state);
      return framework::Status();
    });
    framework::AppConfig config;
    config.windows.push_back({.label = "main", .visible = false});
    HeadlessApp::Options o;
    o.local_data_dir = data_dir;
    o.resource_dir = server.dir();
    app = std::make_unique<HeadlessApp>(b.take(), config, o);
    // A fatal check inside a helper leaves the helper only; the calling test carries on after a
    // failed start.
    ASSERT_TRUE(app->start().ok());
  }

  // A command that does not answer is recorded as a failure here and turned into an error answer,
  // so callers can test ok() without first handling a missing value.
  Answer call(const std::string& name, json args = json::object()) {
    auto a = app->invoke(name, std::move(args), 10s);
    EXPECT_TRUE(a.has_value()) << name << " did not answer";
    return a ? *a : Answer(framework::fail("no answer"));
  }

  // The order of these members matters. data_dir is initialised from server.dir(), so server must
  // come first; destruction runs in reverse, so the app and this reference to the state go before
  // the server they talk to.
  TestServer server;
  std::filesystem::path data_dir;
  std::shared_ptr<core::AppState> state;
  std::unique_ptr<HeadlessApp> app;
};

TEST_F(HttpCommands, ApiRequestCarriesTheSessionAcrossStarts) {
  ASSERT_TRUE(write_session_file(data_dir / "session.json", {{"ts", "old"}, {"a", "1"}}));
  start();
  EXPECT_EQ(state->cookies.values, (CookieMap{{"a", "1"}, {"ts", "old"}}));

  // One Set-Cookie replaces ts and the other removes a through its empty value, so the test sees
  // both kinds of change in a single response.
  server.respond_with(
      TestServer::response(200, "{\"ok\":true}",
                           {"Content-Type: application/json", "Set-Cookie: ts=new; HttpOnly",
                            "Set-Cookie: a=; Max-Age=0"}));
  // The method is given in lower case and must arrive as POST. The path is given without the /api
  // prefix, which the server then sees in the target.
  const Answer answer = call("api_request", {{"method", "post"},
                                             {"path", "/auth/phone/verify"},
                                             {"body", {{"phone", "0912"}, {"code", "1234"}}}});
  ASSERT_TRUE(answer.ok()) << answer.error().message;
  EXPECT_EQ(answer.value(), (json{{"status", 200}, {"data", {{"ok", true}}}}));
  // Comparing json objects ignores key order, so the text is checked as well: status must come
  // before data, although sorted keys would put data first.
  EXPECT_EQ(answer.page_value().dump(), R"({"status":200,"data":{"ok":true}})");
  const auto req = server.last_request();
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.target, "/api/auth/phone/verify");
  EXPECT_EQ(req.header("origin"), server.base());
  // The request carries the cookies as they were before this response, joined in name order.
  EXPECT_EQ(req.header("cookie"), "a=1; ts=old");
  EXPECT_EQ(req.body, "{\"code\":\"1234\",\"phone\":\"0912\"}");

  // What the next start reads back is what the responses left.
  EXPECT_EQ(app::read_session_file(data_dir / "session.json"), (CookieMap{{"ts", "new"}}));
  EXPECT_EQ(state->cookies.values, (CookieMap{{"ts", "new"}}));
}

TEST_F(HttpCommands, ApiRequestAnswersEveryOutcomeAsAResponse) {
  start();
  // The first two paths try to climb out with "..", plain and percent-encoded, and are answered
  // with status 0 and an error code. The third is sent with a null body and gets the server's
  // default reply, 200 with {}.
  const std::pair<json, json> cases[] = {
      {{{"method", "GET"}, {"path", "/a/../b"}}, {{"status", 0}, {"data", {{"error", "default"}}}}},
      {{{"method", "GET"}, {"path", "/%2e%2e/b"}},
       {{"status", 0}, {"data", {{"error", "default"}}}}},
      {{{"method", "GET"}, {"path", "/x"}, {"body", nullptr}},
       {{"status", 200}, {"data", json::object()}}},
  };
  for (const auto& [args, response] : cases) {
    const Answer answer = call("api_request", args);
    ASSERT_TRUE(answer.ok()) << args.dump();
    EXPECT_EQ(answer.value(), response) << args.dump();
  }
  // Three calls but one connection: the two refused paths were turned away before any socket was
  // opened.
  EXPECT_EQ(server.connections(), 1);

  // A missing argument is a failed command, unlike a refused path, which is a successful answer
  // with status 0.
  const Answer refused = call("api_request", {{"method", "GET"}});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message,
            "invalid args `path` for command `api_request`: command api_request missing required "
            "key path");
}

TEST_F(HttpCommands, UnauthorizedThroughTheTableEndsTheSession) {
  ASSERT_TRUE(write_session_file(data_dir / "session.json", {{"ts", "t"}}));
  start();
  server.respond_with(TestServer::response(401, "{\"error\":\"login\"}"));
  const Answer answer = call("api_request", {{"method", "GET"}, {"path", "/panel/overview"}});
  ASSERT_TRUE(answer.ok());
  // The page still receives the server's own 401 and body; ending the session happens beside the
  // answer, not instead of it.
  EXPECT_EQ(answer.value(), (json{{"status", 401}, {"data", {{"error", "login"}}}}));
  EXPECT_TRUE(state->cookies.values.empty());
  EXPECT_FALSE(std::filesystem::exists(data_dir / "session.json"));
}

TEST_F(HttpCommands, ApiUploadPostsTheReceipt) {
  start();
  // The mixed-case extension must still be recognised as image/png, while the file name is sent
  // with its case unchanged.
  const auto file = server.dir() / "Receipt.Png";
  std::ofstream(file, std::ios::binary) << "\x89PNG";
  server.respond_with(TestServer::response(201, "{\"id\":5}"));
  const Answer answer = call("api_upload", {{"path", "/orders/1/proof"},
                                            {"field", "receipt"},
                                            {"filePath", file.string()},
                                            {"fields", {{"trackingCode", "77"}}}});
  ASSERT_TRUE(answer.ok()) << answer.error().message;
  EXPECT_EQ(answer.value(), (json{{"status", 201}, {"data", {{"id", 5}}}}));
  const auto req = server.last_request();
  EXPECT_EQ(req.target, "/api/orders/1/proof");
  EXPECT_NE(req.body.find("name=\"receipt\"; filename=\"Receipt.Png\"\r\nContent-Type: image/png"),
            std::string::npos);
  EXPECT_NE(req.body.find("name=\"trackingCode\"\r\n\r\n77\r\n"), std::string::npos);

  // A refused file is reported as a response with status 0, so ok() holds here, whereas the bad
  // argument below fails the command itself.
  const Answer refused_file = call("api_upload", {{"path", "/orders/1/proof"},
                                                  {"field", "receipt"},
                                                  {"filePath", (server.dir() / "r.gif").string()}});
  ASSERT_TRUE(refused_file.ok());
  EXPECT_EQ(refused_file.value(), (json{{"status", 0}, {"data", {{"error", "invalid_receipt"}}}}));

  // A field that is not text is the argument error; nothing is read or sent.
  const Answer refused_args = call("api_upload", {{"path", "/orders/1/proof"},
                                                  {"field", "receipt"},
                                                  {"filePath", file.string()},
                                                  {"fields", {{"n", 1}}}});
  ASSERT_FALSE(refused_args.ok());
  EXPECT_TRUE(
      refused_args.error().message.starts_with("invalid args `fields` for command `api_upload`: "))
      << refused_args.error().message;
  // Still the single connection of the first upload: neither refusal reached the server.
  EXPECT_EQ(server.connections(), 1);
}

TEST_F(HttpCommands, ApiUploadFieldsMustBeNoneOrAnObjectOfTexts) {
  start();
  const auto file = server.dir() / "r.jpg";
  std::ofstream(file, std::ios::binary) << "jpeg";
  // Everything but "fields", which both loops below add in different forms.
  const json base = {
      {"path", "/orders/1/proof"}, {"field", "receipt"}, {"filePath", file.string()}};

  // Accepted: absent, null and an empty object all send the file part alone.
  for (const std::optional<json>& fields :
       {std::optional<json>{}, std::optional<json>{json(nullptr)},
        std::optional<json>{json::object()}}) {
    json args = base;
    if (fields) args["fields"] = *fields;
    SCOPED_TRACE(args.dump());
    const Answer answer = call("api_upload", args);
    ASSERT_TRUE(answer.ok()) << answer.error().message;
    EXPECT_EQ(answer.value()["status"], 200);
    const std::string body = server.last_request().body;
    const size_t part =
        body.find("Content-Disposition: form-data; name=\"receipt\"; filename=\"r.jpg\"");
    EXPECT_NE(part, std::string::npos);
    // Searching again from just past the first match proves that the body holds a single part.
    EXPECT_EQ(body.find("Content-Disposition", part + 1), std::string::npos);  // no second part
  }
  // Kept as the baseline for the refused calls, which must leave the count at 3.
  const int sent = server.connections();
  EXPECT_EQ(sent, 3);

  // Refused before anything is read or sent.
  for (const json& fields : {json::array({"a"}), json("x"), json(1), json(true), json{{"n", 1}},
                             json{{"a", "ok"}, {"n", nullptr}}}) {
    json args = base;
    args["fields"] = fields;
    SCOPED_TRACE(args.dump());
    const Answer answer = call("api_upload", args);
    ASSERT_FALSE(answer.ok());
    EXPECT_TRUE(
        answer.error().message.starts_with("invalid args `fields` for command `api_upload`: "))
        << answer.error().message;
  }
  EXPECT_EQ(server.connections(), sent);
}

TEST_F(HttpCommands, PickImageAnswersTheChosenPathOrNull) {
  start();
  auto& dialogs = app->scripted_dialogs();
  dialogs.push_answer("/home/me/receipt.JPG");
  Answer answer = call("pick_image");
  ASSERT_TRUE(answer.ok());
  EXPECT_EQ(answer.value(), "/home/me/receipt.JPG");
  ASSERT_EQ(dialogs.shown().size(), 1u);
  const framework::FileDialogOptions shown = dialogs.shown()[0];
  // The title and filter name are shown to the user, so a change of wording in the program has to
  // be made here too.
  EXPECT_EQ(shown.title, "عکس رسید");
  ASSERT_EQ(shown.filters.size(), 1u);
  EXPECT_EQ(shown.filters[0].name, "تصویر");
  EXPECT_EQ(shown.filters[0].extensions, (std::vector<std::string>{"jpg", "jpeg", "png", "webp"}));

  dialogs.push_answer(std::nullopt);  // cancelled
  answer = call("pick_image");
  ASSERT_TRUE(answer.ok());
  EXPECT_EQ(answer.value(), nullptr);
}

// A dialog that fails, or answers something that is not a usable path.
class FakeDialogs final : public framework::Dialogs {
 public:
  explicit FakeDialogs(std::optional<std::string> answer, bool fail = false)
      : answer_(std::move(answer)), fail_(fail) {}
  // Calls done before returning, on the caller's own thread. The function under test must
  // therefore cope with an answer that arrives before it starts to wait. When set to fail, it
  // throws and done is not called at all.
  void pick_file(framework::FileDialogOptions,
                 std::function<void(std::optional<std::string>)> done) override {
    if (fail_) throw std::runtime_error("no display");
    done(answer_);
  }

 private:
  std::optional<std::string> answer_;
  bool fail_;
};

TEST(HttpPickImage, FailuresAndOddPathsAnswerAsTheyShould) {
  // A dialog that throws and one that answers an empty path both look like a cancelled choice to
  // the caller: null, with no exception passed on.
  FakeDialogs failing(std::nullopt, true);
  EXPECT_EQ(pick_image_blocking(failing), nullptr);
  FakeDialogs empty("");
  EXPECT_EQ(pick_image_blocking(empty), nullptr);
  // The stray FF byte becomes U+FFFD because the path travels as JSON, whose text has to be valid
  // UTF-8.
  FakeDialogs ill_formed("/tmp/\xFF.png");
  EXPECT_EQ(pick_image_blocking(ill_formed), "/tmp/\xEF\xBF\xBD.png");
}

}  // namespace
}  // namespace talvo::http
