/*
 * Checks how a receipt image becomes a multipart POST, first through the helpers alone, then
 * through api_upload against a loopback HTTPS server. The fixture tests write files into the
 * server's temporary directory, upload them with one cookie jar and session file, and compare the
 * result with the request the server recorded. Refusals are recognised by an unchanged connection
 * count, so they must come before the client connects.
 */
#include "src/http/upload.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>

#include "src/http/cookies.h"
#include "tests/http/test_server.h"

namespace talvo::http {
namespace {

using namespace std::chrono_literals;
using testing::Received;
using testing::TestServer;
using Fields = std::map<std::string, std::string>;

// The explicit length keeps NUL bytes, and the temporary stream closes when the statement ends, so
// the file is complete before an upload reads it.
void write_file(const std::filesystem::path& p, const std::string& bytes) {
  std::ofstream(p, std::ios::binary | std::ios::trunc)
      .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

TEST(HttpMultipart, BodyIsExactlyTheForm) {
  const std::string boundary =
      "0123456789abcdef-0123456789abcdef-0123456789abcdef-0123456789abcdef";
  // The length 5 keeps the NUL and the CR LF after it, which must pass through unchanged. Fields
  // is a std::map, so a comes out before trackingCode although it is listed second.
  const std::string body = multipart_body(boundary, "receipt", "Rec\xC3\xAFpt.JPG", "image/jpeg",
                                          std::string("\xFF\xD8\0\r\n", 5),
                                          Fields{{"trackingCode", "12 34"}, {"a", "\xD8\xB3"}});
  const std::string expected =
      "--" + boundary +
      "\r\n"
      "Content-Disposition: form-data; name=\"receipt\"; filename=\"Rec\xC3\xAFpt.JPG\"\r\n"
      "Content-Type: image/jpeg\r\n"
      "\r\n" +
      std::string("\xFF\xD8\0\r\n", 5) +
      "\r\n"
      "--" +
      boundary +
      "\r\n"
      "Content-Disposition: form-data; name=\"a\"\r\n"
      "\r\n"
      "\xD8\xB3\r\n"
      "--" +
      boundary +
      "\r\n"
      "Content-Disposition: form-data; name=\"trackingCode\"\r\n"
      "\r\n"
      "12 34\r\n"
      "--" +
      boundary + "--\r\n";
  EXPECT_EQ(body, expected);
}

TEST(HttpMultipart, NamesCannotEndTheirHeaderLine) {
  // Quotes, CR and LF become %22, %0D and %0A in all three names. Left raw, the CR LF in this file
  // name would start a second Content-Type header.
  const std::string body = multipart_body("b", "f\"x", "a\"\r\nContent-Type: text/html\r\n\r\n.png",
                                          "image/png", "", Fields{{"k\r\n\"", "v"}});
  EXPECT_EQ(body,
            "--b\r\nContent-Disposition: form-data; name=\"f%22x\"; "
            "filename=\"a%22%0D%0AContent-Type: text/html%0D%0A%0D%0A.png\"\r\n"
            "Content-Type: image/png\r\n\r\n\r\n"
            "--b\r\nContent-Disposition: form-data; name=\"k%0D%0A%22\"\r\n\r\nv\r\n--b--\r\n");
}

TEST(HttpMultipart, BoundaryIsFreshEachTime) {
  const std::regex form("[0-9a-f]{16}(-[0-9a-f]{16}){3}");
  const std::string a = make_boundary(), b = make_boundary();
  // Four groups of 16 hex digits and three dashes: 4 * 16 + 3 = 67.
  EXPECT_EQ(a.size(), 67u);
  EXPECT_TRUE(std::regex_match(a, form)) << a;
  EXPECT_TRUE(std::regex_match(b, form)) << b;
  EXPECT_NE(a, b);
}

TEST(HttpUploadNames, FileNameAndPartType) {
  // Both kinds of slash separate directories. A path ending in one leaves no name and yields
  // receipt.jpg, and the invalid UTF-8 byte FF becomes U+FFFD, encoded as EF BF BD.
  const std::pair<const char*, const char*> names[] = {
      {"C:\\Users\\me\\Receipt.JPG", "Receipt.JPG"},
      {"/home/me/a b.Png", "a b.Png"},
      {"mixed/dir\\x.webp", "x.webp"},
      {"plain.jpeg", "plain.jpeg"},
      {"/tmp/dir/", "receipt.jpg"},
      {"/tmp/\xFF.png", "\xEF\xBF\xBD.png"},
  };
  for (const auto& [path, name] : names) EXPECT_EQ(upload_file_name(path), name) << path;

  const std::pair<const char*, const char*> types[] = {
      {"a.PNG", "image/png"},   {"a.WebP", "image/webp"},      {"a.jpg", "image/jpeg"},
      {"a.JPEG", "image/jpeg"}, {"receipt.jpg", "image/jpeg"},
  };
  for (const auto& [name, type] : types) EXPECT_EQ(image_content_type(name), type) << name;

  // Only the last suffix counts, in either case and with its dot: .png alone passes, while
  // x.jpeg.txt and a trailing space fail.
  for (const char* ok : {"x.jpg", "x.JPG", "x.jpeg", "x.Png", "x.webp", ".png"}) {
    EXPECT_TRUE(has_receipt_suffix(ok)) << ok;
  }
  for (const char* bad : {"x.gif", "x.jpeg.txt", "x.jpg ", "x", "xjpg", "x.pn"}) {
    EXPECT_FALSE(has_receipt_suffix(bad)) << bad;
  }
}

class HttpUpload : public ::testing::Test {
 protected:
  static Client::Settings settings(const TestServer& server) {
    Client::Settings s;
    s.connect_timeout = 2s;
    s.request_timeout = 5s;
    s.test_ca_file = server.ca_file().string();
    s.test_no_proxy = true;
    return s;
  }
  ApiResponse upload(const std::filesystem::path& file, std::optional<Fields> fields = std::nullopt,
                     std::string_view path = "/orders/7/proof") {
    return api_upload(ctx, path, "receipt", file.string(), fields);
  }
  // The parts as the server received them, checked against the form built
  // from the boundary named in the request's Content-Type.
  void expect_form(const Received& req, std::string_view name, std::string_view type,
                   const std::string& bytes, const Fields& fields) {
    const std::string prefix = "multipart/form-data; boundary=";
    const std::string content_type = req.header("content-type");
    ASSERT_TRUE(content_type.starts_with(prefix)) << content_type;
    const std::string boundary = content_type.substr(prefix.size());
    EXPECT_EQ(boundary.size(), 67u);
    EXPECT_EQ(req.all("content-length"), std::vector<std::string>{std::to_string(req.body.size())});
    EXPECT_FALSE(req.has("expect"));
    // The expected body comes from multipart_body itself, so this shows that names, bytes and
    // fields arrived intact; BodyIsExactlyTheForm pins the layout.
    EXPECT_EQ(req.body, multipart_body(boundary, "receipt", name, type, bytes, fields));
  }

  // The declaration order matters: settings() reads the started server's certificate path, and ctx
  // is built from the client, the jar and the server's address. Destruction runs backwards, so the
  // server outlives the client member.
  TestServer server;
  std::shared_ptr<Client> client = Client::create(settings(server));
  CookieJar jar;
  ApiContext ctx{*client, jar, server.dir() / "session.json", server.base()};
  std::filesystem::path dir = server.dir();
};

TEST_F(HttpUpload, PostsTheImageWithItsFieldsInNameOrder) {
  jar.values = {{"ts", "s"}};
  const auto file = dir / "Receipt.JPG";
  write_file(file, std::string("\xFF\xD8\xFF\0jpeg", 8));
  server.respond_with(TestServer::response(201, "{\"ok\":true}"));
  EXPECT_EQ(upload(file, Fields{{"trackingCode", "99"}, {"a", "1"}}),
            (ApiResponse{201, nlohmann::json{{"ok", true}}}));
  const Received req = server.last_request();
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.target, "/api/orders/7/proof");
  EXPECT_EQ(req.header("origin"), server.base());
  EXPECT_EQ(req.all("accept"), std::vector<std::string>{"application/json"});
  EXPECT_EQ(req.header("cookie"), "ts=s");
  expect_form(req, "Receipt.JPG", "image/jpeg", std::string("\xFF\xD8\xFF\0jpeg", 8),
              Fields{{"a", "1"}, {"trackingCode", "99"}});
}

TEST_F(HttpUpload, FileAloneWithoutFieldsAndEmptyFilesToo) {
  const auto png = dir / "shot.Png";
  write_file(png, "png-bytes");
  for (const std::optional<Fields>& fields :
       {std::optional<Fields>{}, std::optional<Fields>{Fields{}}}) {
    EXPECT_EQ(upload(png, fields).status, 200);
    expect_form(server.last_request(), "shot.Png", "image/png", "png-bytes", {});
  }
  const auto empty = dir / "empty.webp";
  write_file(empty, "");
  EXPECT_EQ(upload(empty).status, 200);
  expect_form(server.last_request(), "empty.webp", "image/webp", "", {});
}

TEST_F(HttpUpload, SizeLimitIsExactlyFiveMebibytes) {
  const auto exact = dir / "exact.jpg";
  write_file(exact, std::string(kReceiptLimit, 'x'));
  EXPECT_EQ(upload(exact).status, 200);
  expect_form(server.last_request(), "exact.jpg", "image/jpeg", std::string(kReceiptLimit, 'x'),
              {});
  // The limit is inclusive, so the upload above went through. An equal count after the next one
  // shows that a single extra byte is refused before connecting.
  const int sent = server.connections();

  const auto over = dir / "over.jpg";
  write_file(over, std::string(kReceiptLimit + 1, 'x'));
  EXPECT_EQ(upload(over), ApiResponse::failure("invalid_receipt"));
  EXPECT_EQ(server.connections(), sent);
}

TEST_F(HttpUpload, RefusedFilesSendNothing) {
  jar.values = {{"ts", "s"}};
  std::filesystem::create_directory(dir / "folder.png");
  ASSERT_EQ(::mkfifo((dir / "pipe.png").c_str(), 0600), 0);
  write_file(dir / "real.gif", "gif");
  write_file(dir / "real.jpeg.txt", "txt");
  write_file(dir / "secret", "not an image");
  // Opening a FIFO for reading normally blocks until a writer appears, and none does here, so the
  // time bound catches an open made before the file type is checked.
  const auto start = std::chrono::steady_clock::now();
  using namespace std::string_literals;
  // The first two exist but have the wrong suffix; folder.png and pipe.png have the right one but
  // are not regular files. The last ends in .png as a std::string, yet a C call would stop at its
  // NUL and open the existing file secret.
  for (const std::string& name : {"real.gif"s, "real.jpeg.txt"s, "missing.gif"s, "missing.png"s,
                                  "folder.png"s, "pipe.png"s, "secret\0.png"s}) {
    EXPECT_EQ(upload(dir / name), ApiResponse::failure("invalid_receipt")) << name;
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);  // the pipe was not opened
  EXPECT_EQ(server.connections(), 0);
  EXPECT_EQ(jar.values, (CookieMap{{"ts", "s"}}));
}

TEST_F(HttpUpload, PathOutsideTheApiIsRefused) {
  const auto file = dir / "r.jpg";
  write_file(file, "x");
  // These follow /api, so /../x resolves to /x. %2e counts as a dot, the tab is dropped before the
  // dots are read, and x gives /apix. The file is acceptable, so the path alone causes the
  // refusal.
  for (const char* path : {"/../x", "/%2e%2e/x", "/.\t./x", "x"}) {
    EXPECT_EQ(upload(file, std::nullopt, path), ApiResponse::failure("default")) << path;
  }
  EXPECT_EQ(server.connections(), 0);
}

TEST_F(HttpUpload, UnauthorizedEndsTheSessionAndNoHeadIsNetwork) {
  const auto file = dir / "r.jpg";
  write_file(file, "x");
  jar.values = {{"ts", "s"}};
  // The jar and the file both hold the session first, so the checks below show that the 401
  // cleared both.
  ASSERT_TRUE(write_session_file(ctx.session_file, jar.values));
  server.respond_with(TestServer::response(401, "{}"));
  EXPECT_EQ(upload(file), (ApiResponse{401, nlohmann::json::object()}));
  EXPECT_TRUE(jar.values.empty());
  EXPECT_FALSE(std::filesystem::exists(ctx.session_file));

  // Nothing listens on this port, so no status arrives and the result is a failure code instead.
  ApiContext closed{*client, jar, ctx.session_file,
                    "https://127.0.0.1:" + std::to_string(testing::closed_port())};
  EXPECT_EQ(api_upload(closed, "/x", "receipt", file.string(), std::nullopt),
            ApiResponse::failure("network"));
}

}  // namespace
}  // namespace talvo::http
