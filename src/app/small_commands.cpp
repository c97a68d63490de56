/*
 * Defines the host's own small commands, each as a name, an argument list and a handler, for
 * command_table to collect with those of the other areas. Handlers answer from constants, the app,
 * the platform layer or the shared AppState. A failure goes back as the command's error unless a
 * handler substitutes a plain answer, as get_autostart does with false.
 */
#include "src/app/small_commands.h"

#include <cstdlib>
#include <string_view>

#include "common/service_base.h"
#include "platform/computer_name.h"
#include "platform/utf8.h"
#include "src/core/app_state.h"

namespace talvo::app {

namespace {

using framework::App;
using nlohmann::json;

}  // namespace

std::string device_name_from(const char* value) {
  const std::string fallback = "Windows PC";
  if (value == nullptr || *value == '\0') return fallback;
  std::string_view s(value);
  std::size_t end = 0;
  std::size_t scalars = 0;
  std::size_t cut = std::string_view::npos;
  // The walk goes on to the end even when the cut is known, since an invalid sequence after the
  // fortieth scalar must still give the fallback.
  while (end < s.size()) {
    std::size_t n = platform::utf8SequenceAt(s, end);
    if (n == 0) return fallback;
    // The cut is the byte offset where the 41st scalar starts, so no character is split: for 41
    // letters of two bytes each it becomes 80.
    if (scalars == 40 && cut == std::string_view::npos) cut = end;
    end += n;
    ++scalars;
  }
  // With 40 scalars or fewer the cut is still npos, and substr returns the whole text.
  return std::string(s.substr(0, cut));
}

core::CommandResult open_external(App& app, const std::string& url) {
  std::string_view u(url);
  // The comparison is case-sensitive and made at the very start, so a scheme in capitals or a
  // leading space gives bad_url.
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
                 auto name = platform::computerName();
                 // No name becomes nullptr, which device_name_from turns into its fallback. The
                 // name stays in scope for the whole call, so the pointer remains valid.
                 return json(device_name_from(name ? name->c_str() : nullptr));
               },
               {}});
  t.push_back({"get_autostart",
               {},
               [](App& app, const core::Args&) -> core::CommandResult {
                 auto manager = app.autostart();
                 // A missing manager or a failed query reads as off, so the page gets a boolean
                 // either way; set_autostart below passes its failures on as errors.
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
                 // The null check comes first, as the tunnel member can be read only once setup
                 // has registered the state.
                 return json(state != nullptr && wintun_present(state->tunnel));
               },
               {}});
  return t;
}

}  // namespace talvo::app
