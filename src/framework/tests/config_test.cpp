/*
 * Checks how the served content security policy is put together, how script hashes are written,
 * which paths the asset table answers and which MIME type a path gets.
 */
#include "src/framework/config.h"

#include <gtest/gtest.h>

#include <string>

namespace talvo::framework {
namespace {

// The span does not own its bytes, so the string must outlive whatever keeps the span.
std::span<const std::uint8_t> bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Without a script-src the policy gains one that starts with 'self'; an existing one is extended
// in place, and the directives after it stay where they were.
TEST(Csp, HashesGoIntoAScriptDirectiveAfterThePagesOwn) {
  EXPECT_EQ(served_csp("default-src 'self'; img-src 'self' data:; connect-src ipc:",
                       {"'sha256-A'", "'sha256-B'"}),
            "default-src 'self'; img-src 'self' data:; connect-src ipc:; "
            "script-src 'self' 'sha256-A' 'sha256-B'");
  EXPECT_EQ(served_csp("default-src 'self'; script-src 'self'; font-src data:", {"'sha256-A'"}),
            "default-src 'self'; script-src 'self' 'sha256-A'; font-src data:");
}

TEST(Csp, Sha256SourceIsBase64OfTheDigest) {
  // SHA-256 of "abc", Base64.
  EXPECT_EQ(sha256_source(bytes("abc")), "'sha256-ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0='");
}

TEST(AssetTable, ServesOnlyKnownPathsAndHashesScripts) {
  static const std::string html = "<html></html>";
  static const std::string js = "console.log(1)";
  TableAssetProvider p(
      {{"/index.html", mime_for_path("/index.html"), bytes(html)},
       {"/assets/index-abc.js", mime_for_path("/assets/index-abc.js"), bytes(js)}});
  ASSERT_NE(p.get("/index.html"), nullptr);
  EXPECT_EQ(p.get("/index.html")->mime, "text/html; charset=utf-8");
  EXPECT_EQ(p.get("/assets/index-abc.js")->mime, "text/javascript; charset=utf-8");
  // Lookup is by exact path: no case folding, percent-decoding, dot-segment resolution or index
  // page for "/".
  for (const char* unknown : {"/favicon.ico", "/assets/../index.html", "index.html", "/INDEX.HTML",
                              "/%69ndex.html", "", "/"}) {
    EXPECT_EQ(p.get(unknown), nullptr) << unknown;
  }
  // Two assets but one hash, as the HTML page is not a script.
  ASSERT_EQ(p.script_hashes().size(), 1u);
  EXPECT_EQ(p.script_hashes()[0], sha256_source(bytes(js)));
}

TEST(Mime, ByExtension) {
  EXPECT_EQ(mime_for_path("/a.css"), "text/css; charset=utf-8");
  EXPECT_EQ(mime_for_path("/a.woff2"), "font/woff2");
  EXPECT_EQ(mime_for_path("/games/apex-240.webp"), "image/webp");
  EXPECT_EQ(mime_for_path("/x.unknown"), "application/octet-stream");
}

}  // namespace
}  // namespace talvo::framework
