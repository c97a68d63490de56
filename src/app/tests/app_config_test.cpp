/*
 * Checks the configuration that build_app_config returns: the window record, the content security
 * policy as served, and the embedded page assets. The expected script hashes and file contents are
 * worked out at run time from the assets and the built page's folder, so a rebuilt page needs no
 * edit here, while a changed window value or policy directive does.
 */
#include "src/app/app_config.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/service_base.h"

namespace talvo::app {
namespace {

// Reads the file unchanged for the byte comparison below. A file that cannot be opened gives an
// empty string.
std::string file_bytes(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(AppConfig, WindowRecord) {
  auto c = build_app_config();
  ASSERT_EQ(c.windows.size(), 1u);
  const auto& w = c.windows[0];
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.page, "index.html");
  EXPECT_EQ(w.title, "talvo");
  EXPECT_EQ(w.width, 1120);
  EXPECT_EQ(w.height, 720);
  EXPECT_EQ(w.min_width, 980);
  EXPECT_EQ(w.min_height, 640);
  EXPECT_TRUE(w.centered);
  EXPECT_TRUE(w.resizable);
  EXPECT_FALSE(w.decorations);
  // Hidden at creation: setup shows the window later, or leaves it hidden for a start with
  // --minimized.
  EXPECT_FALSE(w.visible);
  EXPECT_FALSE(w.always_on_top);
  EXPECT_TRUE(w.drag_drop);
  EXPECT_EQ(c.identifier, "app.talvo.desktop");
  EXPECT_EQ(c.version, "0.2.1");
  EXPECT_EQ(c.package_name, "talvo");
}

TEST(AppConfig, PolicyDirectivesInOrderThenTheScriptHashes) {
  auto c = build_app_config();
  std::string csp = framework::served_csp(c.csp, c.assets->script_hashes());
  std::string expected =
      "default-src 'self'; img-src 'self' data: " + std::string(SERVICE_WEB_ORIGIN) + " " +
      std::string(SERVICE_BASE) +
      "; style-src 'self' 'unsafe-inline'; font-src 'self' data:; "
      "connect-src ipc:; script-src 'self'";
  std::size_t scripts = 0;
  // The hashes are appended in the order in which paths() lists the scripts, so the comparison
  // also fixes their order in the served policy.
  for (auto path : c.assets->paths()) {
    if (path.ends_with(".js")) {
      ++scripts;
      expected += " " + framework::sha256_source(c.assets->get(path)->bytes);
    }
  }
  // Without this, a page with no scripts would pass, as nothing would be appended to the expected
  // text.
  EXPECT_GE(scripts, 1u);
  EXPECT_EQ(c.assets->script_hashes().size(), scripts);
  EXPECT_EQ(csp, expected);
}

TEST(EmbeddedAssets, EveryFileOfTheBuiltPageByteForByte) {
  auto c = build_app_config();
  std::filesystem::path dist = TALVO_UI_DIST;
  std::size_t files = 0;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dist)) {
    if (!e.is_regular_file()) continue;
    ++files;
    // An asset's key is its path relative to the page folder with a slash in front: assets/app.js
    // is looked up as /assets/app.js.
    std::string url = "/" + std::filesystem::relative(e.path(), dist).string();
    const auto* asset = c.assets->get(url);
    ASSERT_NE(asset, nullptr) << url;
    std::string served(reinterpret_cast<const char*>(asset->bytes.data()), asset->bytes.size());
    EXPECT_EQ(served, file_bytes(e.path())) << url;
    EXPECT_EQ(asset->mime, framework::mime_for_path(url));
  }
  // Each file was found above, so equal counts show that nothing is embedded that the folder
  // lacks.
  EXPECT_EQ(c.assets->paths().size(), files);
  ASSERT_NE(c.assets->get("/index.html"), nullptr);
  // Lookup goes by the exact key: near misses with dot segments, a trailing slash or a doubled one
  // must not be resolved to index.html.
  for (const char* unknown : {"/favicon.ico", "/assets/../index.html", "/games/unknown-240.webp",
                              "/index.html/", "//index.html"}) {
    EXPECT_EQ(c.assets->get(unknown), nullptr) << unknown;
  }
}

}  // namespace
}  // namespace talvo::app
