/*
 * Checks api_request end to end: a client built as the application builds it talks to a server
 * owned by the test, and both sides are inspected. The fixture ties client, cookie jar, session
 * file and base address into one context. A typical test scripts the server's answer, makes a
 * call, then compares the result, the request the server received, the jar and the file. Jar and
 * file carry over from call to call within a test, so the steps depend on their order. Two
 * outcomes recur: without a response head the answer is a "network" failure, while a head with an
 * unusable body keeps its status and gives null data.
 */
#include "src/http/api.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "src/http/cookies.h"
#include "tests/http/test_server.h"

namespace talvo::http {
namespace {

using namespace std::chrono_literals;
using testing::Received;
using testing::TestServer;
using Json = nlohmann::json;

// Binary mode keeps the bytes exact for comparison. A file that cannot be opened reads as an empty
// string, so a missing session file fails a comparison with "{}" instead of throwing.
std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The deadline bounds the whole request and is separate from the connect limit, so the time-out
// tests can move one and leave the other. The CA file is what makes the client accept the server's
// certificate.
Client::Settings test_settings(const TestServer& server, std::chrono::milliseconds deadline = 3s) {
  Client::Settings s;
  s.connect_timeout = 2s;
  s.request_timeout = deadline;
  s.test_ca_file = server.ca_file().string();
  s.test_no_proxy = true;
  return s;
}

// GoogleTest builds a new fixture for each TEST_F, so cookies, requests and connection counts from
// one test are not seen by the next.
class HttpApi : public ::testing::Test {
 protected:
  // An absent body and a JSON null are different arguments here, yet MethodsAndBodies expects both
  // to send nothing.
  ApiResponse call(std::string_view method, std::string_view path,
                   std::optional<Json> body = std::nullopt) {
    return api_request(ctx, method, path, body);
  }
  std::filesystem::path session_file() const { return ctx.session_file; }

  // The order of these members matters: the client's settings need the server's CA file, and ctx
  // refers to the client and the jar. Destruction runs in reverse, so the server outlives its
  // users.
  TestServer server;
  std::shared_ptr<Client> client = Client::create(test_settings(server));
  CookieJar jar;
  ApiContext ctx{*client, jar, server.dir() / "session.json", server.base()};
};

// The answer has exactly two members, status and then data, whatever data is.
TEST(ApiResponse, IsWrittenStatusThenData) {
  struct Case {
    ApiResponse response;
    const char* text;
  };
  // Compared as text because parsed objects would hide the order. By default nlohmann::json sorts
  // members by name, which would put data before status; the 402 case shows both orders at once,
  // sorted inside data and fixed outside.
  const Case cases[] = {
      {ApiResponse::failure(kNetwork), R"({"status":0,"data":{"error":"network"}})"},
      {ApiResponse{204, nullptr}, R"({"status":204,"data":null})"},
      {ApiResponse{200, Json::array({1, "a"})}, R"({"status":200,"data":[1,"a"]})"},
      {ApiResponse{402, Json{{"status", "x"}, {"data", 1}}},
       R"({"status":402,"data":{"data":1,"status":"x"}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.response.to_json().dump(), c.text);
}

TEST_F(HttpApi, SendsTheHeadersAndAnswersTheBody) {
  // Listed as b, a but expected on the wire as "a=1; b=2": cookies go out sorted by name.
  jar.values = {{"b", "2"}, {"a", "1"}};
  server.respond_with(TestServer::response(200, "{\"z\":1,\"a\":[2,{\"y\":null,\"b\":true}]}",
                                           {"Content-Type: application/json"}));
  const ApiResponse r = call("get", "/panel/overview");
  // The data keeps the reader's order, members by name at every level.
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.data.dump(), "{\"a\":[2,{\"b\":true,\"y\":null}],\"z\":1}");
  // To the page: status first, then data.
  EXPECT_EQ(r.to_json().dump(),
            "{\"status\":200,\"data\":{\"a\":[2,{\"b\":true,\"y\":null}],\"z\":1}}");

  const Received req = server.last_request();
  EXPECT_EQ(req.method, "GET");
  // Callers pass the path without the /api prefix; api_request puts it between the base and the
  // path.
  EXPECT_EQ(req.target, "/api/panel/overview");
  // Comparing the full list of values also proves that each of these headers is sent exactly once.
  EXPECT_EQ(req.all("origin"), std::vector<std::string>{server.base()});
  EXPECT_EQ(req.all("accept"), std::vector<std::string>{"application/json"});
  EXPECT_EQ(req.all("user-agent"), std::vector<std::string>{"talvo-desktop/0.2.1"});
  EXPECT_EQ(req.all("cookie"), std::vector<std::string>{"a=1; b=2"});
  EXPECT_FALSE(req.has("content-type"));
  EXPECT_FALSE(req.has("expect"));
  EXPECT_TRUE(req.body.empty());
}

// Methods are upper-cased, and an unknown one such as purge still goes through. An empty method,
// or one with a space in it, falls back to GET. A GET may carry a body.
TEST_F(HttpApi, MethodsAndBodies) {
  struct Case {
    const char* method;
    std::optional<Json> body;
    const char* sent_method;
    const char* sent_body;    // nullptr: no body and no Content-Type
    const char* sent_length;  // nullptr: no Content-Length
  };
  // A POST or PUT without a body says so with a length of 0 (as browsers
  // do); other methods without one send no length at all.
  const Case cases[] = {
      {"delete", std::nullopt, "DELETE", nullptr, nullptr},
      {"purge", std::nullopt, "PURGE", nullptr, nullptr},
      {"", std::nullopt, "GET", nullptr, nullptr},
      {"ge t", std::nullopt, "GET", nullptr, nullptr},
      {"post", Json(nullptr), "POST", nullptr, "0"},
      {"post", std::nullopt, "POST", nullptr, "0"},
      {"put", std::nullopt, "PUT", nullptr, "0"},
      {"patch", std::nullopt, "PATCH", nullptr, nullptr},
      {"post", Json::object(), "POST", "{}", "2"},
      {"PUT", Json::parse(R"({"b":1,"a":"\u0633"})"), "PUT", "{\"a\":\"\xD8\xB3\",\"b\":1}", "16"},
      {"get", Json::array({1, "x"}), "GET", "[1,\"x\"]", "7"},
  };
  for (const Case& c : cases) {
    // Tells a JSON null body ("null") from a missing one ("absent") when a case fails.
    SCOPED_TRACE(std::string(c.method) + " " + (c.body ? c.body->dump() : "absent"));
    EXPECT_EQ(call(c.method, "/x", c.body).status, 200);
    const Received req = server.last_request();
    EXPECT_EQ(req.method, c.sent_method);
    EXPECT_FALSE(req.has("cookie"));
    if (c.sent_length == nullptr) {
      EXPECT_FALSE(req.has("content-length"));
    } else {
      EXPECT_EQ(req.all("content-length"), std::vector<std::string>{c.sent_length});
    }
    if (c.sent_body == nullptr) {
      EXPECT_FALSE(req.has("content-type"));
      EXPECT_TRUE(req.body.empty());
    } else {
      EXPECT_EQ(req.all("content-type"), std::vector<std::string>{"application/json"});
      EXPECT_EQ(req.body, c.sent_body);
    }
  }
}

// The path goes through URL parsing, not plain escaping. A fragment is dropped, a tab vanishes,
// and %2E counts as a dot segment, so /a/./b/%2E/c becomes /a/b/c. A backslash turns into a slash
// in the path but stays as it is in the query.
TEST_F(HttpApi, AddressesGoOutAsParsed) {
  const std::pair<const char*, const char*> cases[] = {
      {"/", "/api/"},
      {"/a b/\xC3\xA9", "/api/a%20b/%C3%A9"},
      {"/x?q=1 '&r=[]#frag", "/api/x?q=1%20%27&r=[]"},
      {"/|[]^/%zz/@h:1", "/api/|[]^/%zz/@h:1"},
      {"/a/./b/%2E/c", "/api/a/b/c"},
      {"/a\\b\t", "/api/a/b"},
      {"/x?a\\b{}|`^~", "/api/x?a\\b{}|`^~"},
      {"/%00/\x7F?\x01", "/api/%00/%7F?"},
  };
  for (const auto& [path, target] : cases) {
    EXPECT_EQ(call("GET", path).status, 200) << path;
    EXPECT_EQ(server.last_request().target, target) << path;
  }
}

TEST_F(HttpApi, HeadAnswersWithoutWaitingForABody) {
  // The head announces 50 bytes that never come. An answer to HEAD has no body, so the client must
  // finish at the head; the 2 s bound below sits under the 3 s request deadline to catch one that
  // waits.
  server.respond_with("HTTP/1.1 204 No Content\r\nContent-Length: 50\r\n\r\n");
  const auto start = std::chrono::steady_clock::now();
  const ApiResponse r = call("head", "/");
  EXPECT_EQ(r, (ApiResponse{204, nullptr}));
  EXPECT_EQ(server.last_request().method, "HEAD");
  EXPECT_EQ(server.last_request().target, "/api/");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

// A path must start with a slash and must not contain two dots in a row, even harmlessly as in
// /a..b. Encoded dots count in either case, and so do dots split by a tab or newline, because URL
// parsing removes those characters and would join the dots again.
TEST_F(HttpApi, RefusedPathsSendNothing) {
  jar.values = {{"ts", "secret"}};
  for (const char* path : {"", "api/x", "/orders/../x", "/a..b", "/%2e%2e/x", "/.%2E/x", "/.\t./x",
                           "/.\n./panel", "/..\\x"}) {
    EXPECT_EQ(call("GET", path), ApiResponse::failure("default")) << path;
  }
  // Refusal comes before connecting, so the cookie in the jar cannot have left.
  EXPECT_EQ(server.connections(), 0);
}

TEST_F(HttpApi, SetCookieHeadersAreAppliedInOrderAndSaved) {
  jar.values = {{"gone", "1"}, {"keep", "k"}};
  // Header names match in any case and the later x wins. Max-Age=0 deletes gone, while the value
  // with byte 0x80 and the header without an equals sign are skipped without disturbing the
  // others.
  server.respond_with(TestServer::response(
      200, "{}",
      {"Set-Cookie: ts=abc; Path=/; HttpOnly; Secure", "set-cookie: x=1", "SET-COOKIE: x=2",
       "Set-Cookie: gone=; Max-Age=0", "Set-Cookie: bad=\x80", "Set-Cookie: noequals"}));
  EXPECT_EQ(call("POST", "/auth/phone/verify").status, 200);
  const CookieMap expected{{"keep", "k"}, {"ts", "abc"}, {"x", "2"}};
  EXPECT_EQ(jar.values, expected);
  EXPECT_EQ(read_file(session_file()), "{\"keep\":\"k\",\"ts\":\"abc\",\"x\":\"2\"}");

  // The next request carries them; an answer that changes nothing leaves the
  // file alone.
  std::ofstream(session_file(), std::ios::trunc) << "untouched";
  // x already has the value 2 and nope was never in the jar, so neither header changes the map.
  // Any rewrite of the file would replace the marker text.
  server.respond_with(
      TestServer::response(200, "{}", {"Set-Cookie: x=2", "Set-Cookie: nope=; Max-Age=0"}));
  EXPECT_EQ(call("GET", "/panel/overview").status, 200);
  EXPECT_EQ(server.last_request().header("cookie"), "keep=k; ts=abc; x=2");
  EXPECT_EQ(read_file(session_file()), "untouched");

  // Removing every cookie leaves "{}", not a missing file.
  server.respond_with(
      TestServer::response(200, "",
                           {"Set-Cookie: keep=; Max-Age=0", "Set-Cookie: ts=1; Max-Age=0",
                            "Set-Cookie: x=1; expires=Thu, 01 Jan 1970 00:00:00 GMT"}));
  // A deletion works with an empty value, with a non-empty one and through a past expires date.
  // The empty body gives null data.
  EXPECT_EQ(call("POST", "/auth/logout"), (ApiResponse{200, nullptr}));
  EXPECT_TRUE(jar.values.empty());
  EXPECT_EQ(read_file(session_file()), "{}");
}

TEST_F(HttpApi, OnlyTheFinalHeadSetsCookies) {
  // An interim 1xx head comes first; its headers are not the response's.
  server.respond_with("HTTP/1.1 103 Early Hints\r\nSet-Cookie: early=1\r\nLink: </a>\r\n\r\n" +
                      TestServer::response(200, "{\"ok\":1}", {"Set-Cookie: final=1"}));
  EXPECT_EQ(call("GET", "/x"), (ApiResponse{200, Json{{"ok", 1}}}));
  EXPECT_EQ(jar.values, (CookieMap{{"final", "1"}}));
  EXPECT_EQ(read_file(session_file()), "{\"final\":\"1\"}");
}

TEST_F(HttpApi, UnwritableSessionFileStillChangesTheMap) {
  std::filesystem::create_directory(session_file());  // a folder where the file should be
  server.respond_with(TestServer::response(200, "{}", {"Set-Cookie: ts=abc"}));
  EXPECT_EQ(call("POST", "/auth/phone/verify"), (ApiResponse{200, Json::object()}));
  EXPECT_EQ(jar.values, (CookieMap{{"ts", "abc"}}));
  // A failed save must leave alone whatever stands at the path.
  EXPECT_TRUE(std::filesystem::is_directory(session_file()));
  // The next request carries the cookie all the same.
  EXPECT_EQ(call("GET", "/x").status, 200);
  EXPECT_EQ(server.last_request().header("cookie"), "ts=abc");
}

TEST_F(HttpApi, UnauthorizedEndsTheSession) {
  jar.values = {{"ts", "old"}};
  // The file has to exist first, or its absence afterwards would prove nothing.
  ASSERT_TRUE(write_session_file(session_file(), jar.values));
  // The 401 also tries to set a cookie. The jar must end up empty, not holding ts=new, so clearing
  // has to win over Set-Cookie. This scripted answer stays in force for the second call too.
  server.respond_with(TestServer::response(401, "{\"error\":\"login\"}", {"Set-Cookie: ts=new"}));
  const ApiResponse r = call("GET", "/panel/overview");
  EXPECT_EQ(r, (ApiResponse{401, Json{{"error", "login"}}}));
  EXPECT_TRUE(jar.values.empty());
  EXPECT_FALSE(std::filesystem::exists(session_file()));
  // Without a file a 401 is the same.
  EXPECT_EQ(call("GET", "/panel/overview").status, 401);
  EXPECT_FALSE(std::filesystem::exists(session_file()));
}

TEST_F(HttpApi, OtherStatusesAreOrdinaryAnswers) {
  jar.values = {{"ts", "t"}};
  server.respond_with(TestServer::response(500, "{\"error\":\"x\"}"));
  EXPECT_EQ(call("GET", "/x"), (ApiResponse{500, Json{{"error", "x"}}}));
  server.respond_with(TestServer::response(302, "", {"Location: https://127.0.0.1:1/elsewhere"}));
  EXPECT_EQ(call("GET", "/x"), (ApiResponse{302, nullptr}));  // not followed
  // One connection per call: the 500 was not retried. Unlike a 401, neither status touches the
  // jar.
  EXPECT_EQ(server.connections(), 2);
  EXPECT_EQ(jar.values, (CookieMap{{"ts", "t"}}));
}

// The whole body must be a single value, so "{}{}" fails although it starts with a valid object.
// Whitespace around the value is allowed, and a bare number such as 7 is enough.
TEST_F(HttpApi, BodiesThatAreNotOneJsonValueGiveNull) {
  const std::pair<std::string, Json> cases[] = {
      {"", nullptr},
      {"not json", nullptr},
      {"{} x", nullptr},
      {"{}{}", nullptr},
      {" \r\n[1] \t", Json::array({1})},
      {"\xEF\xBB\xBF\xEF\xBB\xBF{}", nullptr},
      {"7", 7},
  };
  for (const auto& [body, data] : cases) {
    server.respond_with(TestServer::response(200, body));
    EXPECT_EQ(call("GET", "/x"), (ApiResponse{200, data})) << body;
  }
}

TEST_F(HttpApi, BodiesNestedBeyondAnyReplyGiveNull) {
  // Even levels open an array and odd ones an object, closed in reverse: nested(2) gives
  // [{"k":"[{"}].
  const auto nested = [](int depth) {
    std::string s;
    for (int i = 0; i < depth; ++i) s += i % 2 ? "{\"k\":" : "[";
    s += "\"[{\"";  // brackets inside a string do not count
    for (int i = depth - 1; i >= 0; --i) s += i % 2 ? "}" : "]";
    return s;
  };
  // 512 levels is the deepest body accepted and 513 the first refused. If the two brackets inside
  // the string counted, this one would reach 514 and fail.
  server.respond_with(TestServer::response(200, nested(512)));
  const ApiResponse deep = call("GET", "/x");
  EXPECT_EQ(deep.status, 200);
  EXPECT_TRUE(deep.data.is_array());
  server.respond_with(TestServer::response(200, nested(513)));
  EXPECT_EQ(call("GET", "/x"), (ApiResponse{200, nullptr}));
  // Far deeper: copying such a tree would have overflowed the stack.
  server.respond_with(
      TestServer::response(200, std::string(200000, '[') + std::string(200000, ']')));
  EXPECT_EQ(call("GET", "/x"), (ApiResponse{200, nullptr}));
}

TEST_F(HttpApi, BodyInWindows1256IsDecoded) {
  server.respond_with(
      TestServer::response(200, "{\"m\":\"\xD3\xE1\xC7\xE3\"}",
                           {"Content-Type: application/json; charset=windows-1256"}));
  // Four single-byte letters become eight bytes of UTF-8. With the unknown charset below, the body
  // is read as UTF-8, where a lone 0xD3 is malformed and turns into the replacement character
  // U+FFFD.
  EXPECT_EQ(call("GET", "/x").data, Json({{"m", "\xD8\xB3\xD9\x84\xD8\xA7\xD9\x85"}}));
  server.respond_with(TestServer::response(200, "{\"m\":\"\xD3\"}",
                                           {"Content-Type: application/json; charset=klingon"}));
  EXPECT_EQ(call("GET", "/x").data, Json({{"m", "\xEF\xBF\xBD"}}));
}

TEST_F(HttpApi, BodyCutOffMidwayGivesNullButKeepsCookies) {
  server.respond([](const Received&, TestServer::Connection& c) {
    // Only 5 of the promised 100 bytes arrive. The cookie belongs to the head, which is complete,
    // so it is kept and saved even though the body is lost.
    c.write("HTTP/1.1 200 OK\r\nSet-Cookie: ts=cut\r\nContent-Length: 100\r\n\r\n{\"a\":");
    c.drop();
  });
  EXPECT_EQ(call("GET", "/x"), (ApiResponse{200, nullptr}));
  EXPECT_EQ(jar.values, (CookieMap{{"ts", "cut"}}));
  EXPECT_EQ(read_file(session_file()), "{\"ts\":\"cut\"}");

  // Cut off with an orderly close it is the same.
  server.respond_with("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{}");
  // The two bytes received are valid JSON by themselves, but with 98 missing they must not pass
  // for the whole answer.
  EXPECT_EQ(call("GET", "/x"), (ApiResponse{200, nullptr}));
}

TEST_F(HttpApi, NoResponseHeadIsNetwork) {
  // Nothing listens.
  ApiContext closed{*client, jar, session_file(),
                    "https://127.0.0.1:" + std::to_string(testing::closed_port())};
  EXPECT_EQ(api_request(closed, "GET", "/x", std::nullopt), ApiResponse::failure("network"));

  // A certificate nobody vouches for: the system's store does not know ours.
  Client::Settings untrusting;
  // test_ca_file stays unset here; that is the difference from the fixture's client that makes
  // verification fail.
  untrusting.test_no_proxy = true;
  const auto strict = Client::create(untrusting);
  ApiContext unverified{*strict, jar, session_file(), server.base()};
  EXPECT_EQ(api_request(unverified, "GET", "/x", std::nullopt), ApiResponse::failure("network"));
  // Verification fails before the request is written, so the server has seen none, cookies
  // included.
  EXPECT_TRUE(server.requests().empty());

  // The connection closes before any head.
  server.respond([](const Received&, TestServer::Connection& c) { c.drop(); });
  EXPECT_EQ(call("GET", "/x"), ApiResponse::failure("network"));
  server.respond_with("garbage\r\n\r\n");
  EXPECT_EQ(call("GET", "/x"), ApiResponse::failure("network"));
}

TEST_F(HttpApi, ConnectTimeOutIsNetwork) {
  testing::StalledListener stalled;
  // Either limit would end in the same "network" answer, so only the elapsed time tells them
  // apart: 300 ms to connect against 20 s for the whole request, with the check at 10 s between
  // them.
  Client::Settings s = test_settings(server, 20s);
  s.connect_timeout = 300ms;
  const auto impatient = Client::create(s);
  ApiContext ctx_stalled{*impatient, jar, session_file(),
                         "https://127.0.0.1:" + std::to_string(stalled.port())};
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(api_request(ctx_stalled, "GET", "/x", std::nullopt), ApiResponse::failure("network"));
  // The connect time-out ended it, long before the whole-request deadline.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

TEST_F(HttpApi, DeadlineBeforeTheHeadIsNetworkAfterItIsNull) {
  const auto quick = Client::create(test_settings(server, 600ms));
  ApiContext ctx600{*quick, jar, session_file(), server.base()};
  // Nothing arrives within the 600 ms deadline, so there is no status to report and the late
  // cookie is never applied.
  server.respond([](const Received&, TestServer::Connection& c) {
    c.pause(3s);
    c.write(TestServer::response(200, "{}", {"Set-Cookie: late=1"}));
  });
  EXPECT_EQ(api_request(ctx600, "GET", "/x", std::nullopt), ApiResponse::failure("network"));
  EXPECT_TRUE(jar.values.empty());

  // Here the head arrives at once and only the last body byte is late. The same deadline now
  // yields the status with null data, and the cookie is kept.
  server.respond([](const Received&, TestServer::Connection& c) {
    c.write("HTTP/1.1 200 OK\r\nSet-Cookie: slow=1\r\nContent-Length: 2\r\n\r\n{");
    c.pause(3s);
    c.write("}");
  });
  EXPECT_EQ(api_request(ctx600, "GET", "/x", std::nullopt), (ApiResponse{200, nullptr}));
  EXPECT_EQ(jar.values, (CookieMap{{"slow", "1"}}));
}

// A line break in a name or value would let a cookie add header lines of its own. The call fails
// as "network" although no connection was opened.
TEST_F(HttpApi, CookieThatIsNotAHeaderValueIsNeverSent) {
  jar.values = {{"ts", "a\r\nX-Injected: 1"}};
  EXPECT_EQ(call("GET", "/x"), ApiResponse::failure("network"));
  jar.values = {{"t\ns", "a"}};
  EXPECT_EQ(call("GET", "/x"), ApiResponse::failure("network"));
  EXPECT_EQ(server.connections(), 0);
  // A tab is legal inside a header value, so it passes unchanged. This case connects, so it must
  // follow the check for zero connections.
  jar.values = {{"ts", "a\tb"}};
  EXPECT_EQ(call("GET", "/x").status, 200);
  EXPECT_EQ(server.last_request().header("cookie"), "ts=a\tb");
}

TEST_F(HttpApi, ParallelRequestsKeepEveryCookieAndAWholeFile) {
  server.respond([](const Received& req, TestServer::Connection& c) {
    // The cookie is named after the last path segment: /n/7 sets c7=v7, so no two requests write
    // the same name.
    const std::string n = req.target.substr(req.target.rfind('/') + 1);
    c.write(TestServer::response(200, "{}", {"Set-Cookie: c" + n + "=v" + n}));
  });
  constexpr int kRequests = 24;
  std::vector<std::thread> threads;
  for (int i = 0; i < kRequests; ++i) {
    // The loop variable is captured by value because it changes while the threads run. All of them
    // share one client, jar and session file through the fixture's context.
    threads.emplace_back(
        [this, i] { EXPECT_EQ(call("GET", "/n/" + std::to_string(i)).status, 200); });
  }
  // Joining first matters: the checks below read the jar directly while no call is running.
  for (std::thread& t : threads) t.join();
  // An update lost between two threads would leave fewer than 24 cookies.
  EXPECT_EQ(jar.values.size(), static_cast<size_t>(kRequests));
  // Interleaved writes would break the parse, and an older snapshot written last would lack
  // cookies the map has.
  EXPECT_EQ(nlohmann::json::parse(read_file(session_file())), nlohmann::json(jar.values));
}

}  // namespace
}  // namespace talvo::http
