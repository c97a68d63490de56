#pragma once

// The compiled-in configuration the framework reads at start: the
// application record, the window records, the content security policy, the
// page's permissions and the provider that serves the page's assets.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace talvo::framework {

struct WindowConfig {
  std::string label;
  std::string page = "index.html";  // path within the page assets
  std::string title;
  double width = 800;
  double height = 600;
  std::optional<double> min_width;
  std::optional<double> min_height;
  bool centered = false;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool decorations = true;
  bool transparent = false;
  bool shadow = true;
  bool visible = true;
  bool focus = true;
  bool focusable = true;
  bool maximized = false;
  bool fullscreen = false;
  bool always_on_top = false;
  bool always_on_bottom = false;
  bool skip_taskbar = false;
  bool content_protected = false;
  bool drag_drop = true;  // files may be dropped onto the page
  // 0xRRGGBB the window paints under its page from its first frame, so
  // that it is never black or see-through while the page has not drawn
  // yet; none leaves a transparent window clear.
  std::optional<std::uint32_t> background;
};

// One page asset as served: bytes, MIME type.
struct Asset {
  std::string_view path;
  std::string_view mime;
  std::span<const std::uint8_t> bytes;
};

// Serves the page's assets by URL path, from memory only. A path that is not
// in the table has no asset; no path ever reaches the file system.
class AssetProvider {
 public:
  virtual ~AssetProvider() = default;
  virtual const Asset* get(std::string_view path) const = 0;
  virtual std::vector<std::string_view> paths() const = 0;
  // 'sha256-<base64>' sources of the script assets, computed from the bytes
  // as served, in path order.
  virtual std::vector<std::string> script_hashes() const = 0;
};

// A provider over a fixed table (the generated one, or a test's own).
class TableAssetProvider final : public AssetProvider {
 public:
  explicit TableAssetProvider(std::vector<Asset> assets);
  const Asset* get(std::string_view path) const override;
  std::vector<std::string_view> paths() const override;
  std::vector<std::string> script_hashes() const override { return script_hashes_; }

 private:
  std::vector<Asset> assets_;  // sorted by path
  std::vector<std::string> script_hashes_;
};

struct Permissions {
  // Built-in framework commands the page may call (names of the form
  // "plugin:<group>|<command>"); every other built-in is refused.
  std::vector<std::string> allowed_builtins;
};

struct AppConfig {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::string package_name;
  std::string description;
  std::vector<WindowConfig> windows;
  // The page's own policy, directives separated by "; ". The framework adds
  // the script hashes when it serves (see served_csp).
  std::string csp;
  Permissions permissions;
  std::shared_ptr<const AssetProvider> assets;
};

// The policy as served: the page's directives in their order, then
// script-src 'self' followed by the script hashes. When the page's policy
// already has a script-src directive, the hashes are appended to it instead.
std::string served_csp(const std::string& page_csp, const std::vector<std::string>& hashes);

// 'sha256-' + Base64(SHA-256(bytes)) + "'".
std::string sha256_source(std::span<const std::uint8_t> bytes);

// The MIME type for a path, by its extension.
std::string_view mime_for_path(std::string_view path);

}  // namespace talvo::framework
