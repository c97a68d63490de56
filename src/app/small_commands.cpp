#include "src/app/small_commands.h"

#include <cstdlib>
#include <string_view>

#include "common/service_base.h"
#include "src/core/app_state.h"

namespace talvo::app {

namespace {

using framework::App;
using nlohmann::json;

// Length of the UTF-8 sequence starting at s[i], 0 when it is not a valid
// encoding of one Unicode scalar value.
std::size_t utf8_sequence(std::string_view s, std::size_t i) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) return 1;
  std::size_t n;
  char32_t cp;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF))) return 0;
  if (cp >= 0xD800 && cp <= 0xDFFF) return 0;
  return n;
}

}  // namespace

std::string device_name_from(const char* value) {
  const std::string fallback = "Windows PC";
  if (value == nullptr || *value == '\0') return fallback;
  std::string_view s(value);
  std::size_t end = 0;
  std::size_t scalars = 0;
  std::size_t cut = std::string_view::npos;
  while (end < s.size()) {
    std::size_t n = utf8_sequence(s, end);
    if (n == 0) return fallback;
    if (scalars == 40 && cut == std::string_view::npos) cut = end;
    end += n;
    ++scalars;
  }
  return std::string(s.substr(0, cut));
}

core::CommandResult open_external(App& app, const std::string& url) {
  std::string_view u(url);
  if (!(u.starts_with("https://") || u.starts_with("http://"))) {
    return framework::fail("bad_url");
  }
  auto opener = app.opener();
  if (!opener) return opener.error();
  return framework::status_answer(opener.value()->open_url(url));
}

std::vector<core::CommandSpec> small_commands() {
  std::vector<core::CommandSpec> t;
  t.push_back({"site_url",
               {},
               [](App&, const core::Args&) -> core::CommandResult {
                 return json(std::string(SERVICE_BASE));
               },
               {}});
  t.push_back({"app_version",
               {},
               [](App& app, const core::Args&) -> core::CommandResult {
                 return json(app.config().version);
               },
               {}});
  t.push_back({"device_name",
               {},
               [](App&, const core::Args&) -> core::CommandResult {
                 return json(device_name_from(std::getenv("COMPUTERNAME")));
               },
               {}});
  t.push_back({"get_autostart",
               {},
               [](App& app, const core::Args&) -> core::CommandResult {
                 auto manager = app.autostart();
                 if (!manager) return json(false);
                 auto enabled = manager.value()->is_enabled();
                 return json(enabled.ok() && enabled.value());
               },
               {}});
  t.push_back({"set_autostart",
               {{"on", core::ArgType::Boolean}},
               [](App& app, const core::Args& args) -> core::CommandResult {
                 auto manager = app.autostart();
                 if (!manager) return manager.error();
                 return framework::status_answer(args.boolean("on") ? manager.value()->enable()
                                                         : manager.value()->disable());
               },
               {}});
  t.push_back({"open_external",
               {{"url", core::ArgType::Text}},
               [](App& app, const core::Args& args) -> core::CommandResult {
                 return open_external(app, args.text("url"));
               },
               {}});
  t.push_back({"tunnel_available",
               {},
               [](App& app, const core::Args&) -> core::CommandResult {
                 auto state = app.state<core::AppState>();
                 return json(state != nullptr && wintun_present(state->tunnel));
               },
               {}});
  return t;
}

}  // namespace talvo::app
