#include "src/app/setup.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <memory>

#include "platform/netlink.h"
#include "platform/paths.h"
#include "src/app/command_table.h"
#include "src/app/session_file.h"
#include "src/app/window_tray.h"
#include "src/core/app_state.h"
#include "src/dns/commands.h"
#include "src/dns/env.h"
#include "src/http/client.h"
#include "src/tunnel_control/tunnel_status.h"

namespace talvo::app {

namespace {

// The program's tunnel stop, with the program's own tunnel settings. (They
// are a named local: a temporary with non-trivial members inside co_await
// is mishandled by the compiler we build with.)
asio::awaitable<void> end_tunnel(framework::App& app) {
  const tunnel_control::TunnelSettings program;
  (void)co_await tunnel_control::stop_tunnel(app, program);
}

}  // namespace

void unrecoverable(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::fflush(stderr);
  std::fflush(stdout);
  _exit(101);
}

framework::AppBuilder app_builder(http::Client::Settings http_settings) {
  framework::AppBuilder builder;
  builder.plugin_single_instance(on_second_instance)
      .plugin_dialogs()
      .plugin_opener()
      .plugin_autostart({"--minimized"}, "talvo");
  builder
      .setup([http_settings = std::move(http_settings)](framework::App& app) {
        return setup_app_with_http(app, http_settings);
      })
      .on_window_event(on_main_window_event)
      .invoke_handler(dispatch_command);
  return builder;
}

framework::Status setup_app(framework::App& app) {
  return setup_app_with_http(app, http::Client::Settings{});
}

framework::Status setup_app_with_http(framework::App& app,
                                      const http::Client::Settings& http_settings) {
  auto data_dir = app.local_data_dir();
  if (!data_dir) return data_dir.error();
  auto resource_dir = app.resource_dir();
  if (!resource_dir) return resource_dir.error();

  // Private to the user: it holds the cookie session. (The framework may
  // have made it already, as the web view keeps its data under it.)
  (void)platform::makePrivateDir(data_dir.value());

  auto cookies = read_session_file(data_dir.value() / "session.json");

  std::shared_ptr<http::Client> client;
  try {
    client = http::Client::create(http_settings);
  } catch (const std::exception& e) {
    unrecoverable(std::string("http client: ") + e.what());
  }

  app.manage(std::make_shared<core::AppState>(std::move(client), std::move(cookies),
                                              data_dir.value(), resource_dir.value()));
  auto env = dns::system_dns_env(resource_dir.value(), &platform::systemNetlink());
  // Turning game DNS mode on ends a running tunnel first.
  env->stop_tunnel = end_tunnel;
  app.manage(std::move(env));

  if (auto tray = build_tray(app, tunnel_control::TunnelSettings{}); !tray) return tray.error();

  dns::spawn_initial_dns_sync(app);
  dns::spawn_watch_network(app);

  for (const auto& arg : app.args()) {
    if (arg == "--minimized") return {};
  }
  show_main_window(app);
  return {};
}

}  // namespace talvo::app
