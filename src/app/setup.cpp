#include "src/app/setup.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <memory>

#include "platform/netlink.h"
#include "src/app/session_file.h"
#include "src/app/window_tray.h"
#include "src/core/app_state.h"
#include "src/dns/commands.h"
#include "src/dns/env.h"
#include "src/http/client.h"
#include "src/tunnel_control/tunnel_status.h"

namespace talvo::app {

namespace {

// Creates the folder and any missing parents; the folder itself is private
// to the user (it holds the cookie session). An existing folder is left as it
// is. Errors are the caller's to ignore.
void create_data_dir(const std::filesystem::path& dir) {
  std::error_code ec;
  if (dir.has_parent_path()) std::filesystem::create_directories(dir.parent_path(), ec);
  mkdir(dir.c_str(), 0700);
}

}  // namespace

void unrecoverable(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::fflush(stderr);
  std::fflush(stdout);
  _exit(101);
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

  create_data_dir(data_dir.value());

  auto cookies = read_session_file(data_dir.value() / "session.json");

  std::shared_ptr<http::Client> client;
  try {
    client = http::Client::create(http_settings);
  } catch (const std::exception& e) {
    unrecoverable(std::string("http client: ") + e.what());
  }

  app.manage(std::make_shared<core::AppState>(std::move(client), std::move(cookies),
                                              data_dir.value(), resource_dir.value()));
  // Tests that built their own (with fakes) keep theirs.
  app.manage(dns::system_dns_env(resource_dir.value(), &platform::systemNetlink()));
  // Turning game DNS mode on ends a running tunnel first.
  if (auto env = dns::dns_env(app); env && !env->stop_tunnel) {
    env->stop_tunnel = [](framework::App& a) -> asio::awaitable<void> {
      (void)co_await tunnel_control::stop_tunnel(a);
    };
  }

  if (auto tray = build_tray(app); !tray) return tray.error();

  dns::spawn_initial_dns_sync(app);
  dns::spawn_watch_network(app);

  for (const auto& arg : app.args()) {
    if (arg == "--minimized") return {};
  }
  show_main_window(app);
  return {};
}

}  // namespace talvo::app
