/*
 * Keeps the page's assets in a sorted table and builds the security policy they are served under.
 * The provider hashes its scripts once, at construction, and served_csp joins such hashes to the
 * page's own directives. The hashes cover the exact bytes in the table, so a script changed on its
 * way to the page would no longer match.
 */
#include "src/framework/config.h"

#include <sodium.h>

#include <algorithm>
#include <stdexcept>

namespace talvo::framework {

namespace {

// The size test comes first because the unsigned subtraction would wrap for a path shorter than
// the suffix.
bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

std::string trim(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return std::string(s);
}

}  // namespace

std::string sha256_source(std::span<const std::uint8_t> bytes) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, bytes.data(), bytes.size());
  // The encoded length counts the closing NUL: 32 digest bytes give 44 characters and need 45.
  char b64[sodium_base64_ENCODED_LEN(crypto_hash_sha256_BYTES, sodium_base64_VARIANT_ORIGINAL)];
  sodium_bin2base64(b64, sizeof b64, digest, sizeof digest, sodium_base64_VARIANT_ORIGINAL);
  return std::string("'sha256-") + b64 + "'";
}

std::string_view mime_for_path(std::string_view path) {
  struct Entry {
    std::string_view ext, mime;
  };
  static constexpr Entry table[] = {
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".woff2", "font/woff2"},
      {".woff", "font/woff"},
      {".ttf", "font/ttf"},
      {".webp", "image/webp"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".svg", "image/svg+xml"},
      {".ico", "image/x-icon"},
      {".txt", "text/plain; charset=utf-8"},
      {".wasm", "application/wasm"},
  };
  // The match is case-sensitive. The dot is part of each suffix, so "a.mjs" does not match ".js"
  // and the order of the rows does not matter.
  for (const auto& e : table) {
    if (ends_with(path, e.ext)) return e.mime;
  }
  return "application/octet-stream";
}

TableAssetProvider::TableAssetProvider(std::vector<Asset> assets) : assets_(std::move(assets)) {
  // The binary search in get needs this order, and the hashes below inherit it.
  std::sort(assets_.begin(), assets_.end(),
            [](const Asset& a, const Asset& b) { return a.path < b.path; });
  // A negative result is the only failure; sodium_init returns 1 when the library was already
  // started.
  if (sodium_init() < 0) throw std::runtime_error("crypto library could not start");
  for (const auto& a : assets_) {
    if (ends_with(a.path, ".js") || ends_with(a.path, ".mjs")) {
      script_hashes_.push_back(sha256_source(a.bytes));
    }
  }
}

const Asset* TableAssetProvider::get(std::string_view path) const {
  auto it = std::lower_bound(assets_.begin(), assets_.end(), path,
                             [](const Asset& a, std::string_view p) { return a.path < p; });
  // lower_bound yields the first path not less than the wanted one, so equality must still be
  // checked. The pointer returned stays owned by the provider.
  if (it == assets_.end() || it->path != path) return nullptr;
  return &*it;
}

std::vector<std::string_view> TableAssetProvider::paths() const {
  std::vector<std::string_view> out;
  out.reserve(assets_.size());
  for (const auto& a : assets_) out.push_back(a.path);
  return out;
}

std::string served_csp(const std::string& page_csp, const std::vector<std::string>& hashes) {
  std::vector<std::string> directives;
  std::string_view rest = page_csp;
  while (!rest.empty()) {
    auto semi = rest.find(';');
    std::string d = trim(rest.substr(0, semi));
    if (!d.empty()) directives.push_back(d);
    if (semi == std::string_view::npos) break;
    rest.remove_prefix(semi + 1);
  }
  std::string extra;
  for (const auto& h : hashes) extra += " " + h;
  bool merged = false;
  for (auto& d : directives) {
    // The trailing space keeps script-src-elem and script-src-attr from being taken for
    // script-src.
    if (d == "script-src" || d.rfind("script-src ", 0) == 0) {
      d += extra;
      merged = true;
    }
  }
  // For "img-src 'self'" and one hash H this gives "img-src 'self'; script-src 'self' H".
  if (!merged) directives.push_back("script-src 'self'" + extra);
  std::string out;
  for (const auto& d : directives) {
    if (!out.empty()) out += "; ";
    out += d;
  }
  return out;
}

}  // namespace talvo::framework
