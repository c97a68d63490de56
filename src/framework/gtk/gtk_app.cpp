#include "src/framework/gtk/gtk_app.h"

#include <libsoup/soup.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/paths.h"
#include "platform/session_env.h"
#include "src/framework/autostart_xdg.h"
#include "src/framework/gtk/app_icon.h"
#include "src/framework/gtk/gtk_internal.h"

namespace talvo::framework::gtk {

bool is_own_uri(const char* uri) {
  if (uri == nullptr) return false;
  std::string_view u(uri);
  std::string_view origin(kOrigin);
  return u.size() > origin.size() && u.substr(0, origin.size()) == origin &&
         u[origin.size()] == '/';
}

namespace {

struct MainCall {
  std::function<void()> fn;
};

gboolean run_main_call(gpointer data) {
  auto* call = static_cast<MainCall*>(data);
  try {
    call->fn();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "talvo: main-thread job failed: %s\n", e.what());
  }
  return G_SOURCE_REMOVE;
}

void delete_main_call(gpointer data) { delete static_cast<MainCall*>(data); }

// The web process's memory limit for WebKit's pressure handler, in MB.
constexpr guint kWebMemoryLimitMb = 384;

// The request's URL path: what follows our origin, without query or
// fragment. Only the exact text is looked up; nothing is decoded or joined.
std::optional<std::string> request_path(const char* uri) {
  if (!is_own_uri(uri)) return std::nullopt;
  std::string path(uri + std::strlen(kOrigin));
  auto cut = path.find_first_of("?#");
  if (cut != std::string::npos) path.resize(cut);
  return path;
}

void respond(WebKitURISchemeRequest* request, int status, const char* reason, const void* data,
             std::size_t size, std::string_view mime, const std::string& csp) {
  GInputStream* stream =
      g_memory_input_stream_new_from_data(data, static_cast<gssize>(size), nullptr);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), reason);
  std::string type(mime);
  webkit_uri_scheme_response_set_content_type(response, type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", type.c_str());
  soup_message_headers_append(headers, "Content-Security-Policy", csp.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes ownership
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

}  // namespace

GtkApp::GtkApp(AppSpec spec, AppConfig config, std::vector<std::string> args,
               std::unique_ptr<talvo::platform::SingleInstance> instance)
    : App(std::move(spec), std::move(config), std::move(args), std::make_unique<Runtime>()),
      instance_(std::move(instance)),
      data_dir_(fail("not looked up")),
      resource_dir_(fail("not looked up")) {
  auto data = talvo::platform::userDataDir();
  if (data.ok()) {
    data_dir_ = *data / this->config().identifier;
  } else {
    data_dir_ = fail(data.error().text);
  }
  auto exe = talvo::platform::executablePath();
  if (exe.ok()) {
    resource_dir_ = exe->parent_path();
  } else {
    resource_dir_ = fail(exe.error().text);
  }
  std::vector<std::string> hashes;
  if (this->config().assets) hashes = this->config().assets->script_hashes();
  csp_ = served_csp(this->config().csp, hashes);
  default_icon_ = app_icon(resource_dir_ ? resource_dir_.value() : std::filesystem::path(),
                           this->config().identifier);

  if (this->spec().opener) opener_ = make_opener();
  if (this->spec().dialogs) dialogs_ = make_dialogs(*this);
  if (this->spec().autostart) {
    auto manager =
        make_xdg_autostart(this->spec().autostart->launch_args, this->spec().autostart->name);
    if (manager) autostart_ = manager.value();
  }
  if (instance_) {
    g_unix_fd_add(instance_->listenFd(), G_IO_IN, &GtkApp::on_instance, this);
  }
}

GtkApp::~GtkApp() { shutdown_runtime(); }

// A connection to the instance socket whose line is still arriving. It is
// read as data comes, never waited for on the main loop; one that stays
// silent is closed after a while.
struct GtkApp::HandOverWatch {
  GtkApp* app;
  std::unique_ptr<talvo::platform::SingleInstance::HandOver> conn;
  guint io = 0;
  guint timer = 0;
};

namespace {
// A second start writes its line as soon as it is connected; this only
// bounds how long a connection that never does is kept.
constexpr guint kHandOverSeconds = 10;
}  // namespace

gboolean GtkApp::on_instance(gint, GIOCondition, gpointer self) {
  auto* app = static_cast<GtkApp*>(self);
  while (auto conn = app->instance_->accept()) {
    auto* watch = new HandOverWatch{app, std::move(conn)};
    // Whatever has arrived already is taken at once.
    using Step = talvo::platform::SingleInstance::HandOver::Step;
    Step step = watch->conn->read();
    if (step == Step::Reading) {
      watch->io =
          g_unix_fd_add(watch->conn->fd(), static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR),
                        &GtkApp::on_hand_over_data, watch);
      watch->timer = g_timeout_add_seconds(kHandOverSeconds, &GtkApp::on_hand_over_late, watch);
      continue;
    }
    if (step == Step::Complete) {
      auto& start = watch->conn->start();
      app->deliver_second_start(std::move(start.args), std::move(start.cwd));
    }
    delete watch;
  }
  return G_SOURCE_CONTINUE;
}

gboolean GtkApp::on_hand_over_data(gint, GIOCondition, gpointer data) {
  auto* watch = static_cast<HandOverWatch*>(data);
  using Step = talvo::platform::SingleInstance::HandOver::Step;
  Step step = watch->conn->read();
  if (step == Step::Reading) return G_SOURCE_CONTINUE;
  watch->io = 0;  // removed by returning G_SOURCE_REMOVE
  if (step == Step::Complete) {
    auto& start = watch->conn->start();
    watch->app->deliver_second_start(std::move(start.args), std::move(start.cwd));
  }
  end_hand_over(watch);
  return G_SOURCE_REMOVE;
}

gboolean GtkApp::on_hand_over_late(gpointer data) {
  auto* watch = static_cast<HandOverWatch*>(data);
  watch->timer = 0;  // removed by returning G_SOURCE_REMOVE
  end_hand_over(watch);
  return G_SOURCE_REMOVE;
}

void GtkApp::end_hand_over(HandOverWatch* watch) {
  if (watch->io != 0) g_source_remove(watch->io);
  if (watch->timer != 0) g_source_remove(watch->timer);
  delete watch;
}

void GtkApp::init_web_context() {
  WebKitWebsiteDataManager* manager;
  if (data_dir_) {
    // The web view makes its folders under the data folder as soon as it
    // has a data manager, with modes that let every user read them; the
    // data folder is made first, private, so that nothing in it is readable
    // by others.
    (void)talvo::platform::makePrivateDir(data_dir_.value());
    auto base = data_dir_.value() / "webview";
    std::string data = (base / "data").string();
    std::string cache = (base / "cache").string();
    manager = webkit_website_data_manager_new("base-data-directory", data.c_str(),
                                              "base-cache-directory", cache.c_str(), nullptr);
  } else {
    manager = webkit_website_data_manager_new_ephemeral();
  }
  // The web process gives back caches and freed memory on its own once it
  // holds more than a conservative part of this limit, checked every poll:
  // the program mostly sits in the tray beside a game, where what the page
  // keeps is kept away from the game. Never killed for its size.
  WebKitMemoryPressureSettings* pressure = webkit_memory_pressure_settings_new();
  webkit_memory_pressure_settings_set_memory_limit(pressure, kWebMemoryLimitMb);
  // Each threshold must stay below the one set after it; the strict one
  // first, since the default strict threshold is where the conservative
  // one goes.
  webkit_memory_pressure_settings_set_strict_threshold(pressure, 0.8);
  webkit_memory_pressure_settings_set_conservative_threshold(pressure, 0.5);
  webkit_memory_pressure_settings_set_kill_threshold(pressure, 0);
  webkit_memory_pressure_settings_set_poll_interval(pressure, 20);
  context_ =
      WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", manager,
                                      "memory-pressure-settings", pressure, nullptr));
  webkit_memory_pressure_settings_free(pressure);
  g_object_unref(manager);
  webkit_web_context_register_uri_scheme(context_, kScheme, &GtkApp::on_scheme_request, this,
                                         nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_);
  webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);
}

void GtkApp::on_scheme_request(WebKitURISchemeRequest* request, gpointer self) {
  auto* app = static_cast<GtkApp*>(self);
  auto path = request_path(webkit_uri_scheme_request_get_uri(request));
  const Asset* asset = nullptr;
  if (path && app->config().assets) asset = app->config().assets->get(*path);
  if (asset == nullptr) {
    respond(request, 404, "Not Found", "", 0, "text/plain; charset=utf-8", app->csp_);
    return;
  }
  respond(request, 200, "OK", asset->bytes.data(), asset->bytes.size(), asset->mime, app->csp_);
}

void GtkApp::create_windows() {
  if (default_icon_) {
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(
        default_icon_->rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8,
        static_cast<int>(default_icon_->width), static_cast<int>(default_icon_->height),
        static_cast<int>(default_icon_->width * 4), nullptr, nullptr);
    gtk_window_set_default_icon(pixbuf);
    g_object_unref(pixbuf);
  }
  for (const auto& w : config().windows) {
    auto window = std::make_shared<GtkWebWindow>(*this, w, context_);
    windows_.emplace(w.label, window);
    window->load(std::string(kOrigin) + "/" + w.page);
  }
}

void GtkApp::run_on_main(std::function<void()> fn) {
  g_idle_add_full(G_PRIORITY_DEFAULT, run_main_call, new MainCall{std::move(fn)}, delete_main_call);
}

Result<std::filesystem::path> GtkApp::local_data_dir() const { return data_dir_; }

Result<std::filesystem::path> GtkApp::resource_dir() const { return resource_dir_; }

std::shared_ptr<Window> GtkApp::window(std::string_view label) { return gtk_window(label); }

std::shared_ptr<GtkWebWindow> GtkApp::gtk_window(std::string_view label) {
  assert_main_thread(*this, "window lookup");
  auto it = windows_.find(label);
  if (it == windows_.end()) return nullptr;
  return it->second;
}

Result<std::shared_ptr<MenuItem>> GtkApp::menu_item(MenuItemSpec spec) {
  assert_main_thread(*this, "menu_item");
  return make_menu_item(*this, std::move(spec));
}

Result<std::shared_ptr<Menu>> GtkApp::menu(std::vector<MenuEntry> entries) {
  assert_main_thread(*this, "menu");
  return make_menu(*this, std::move(entries));
}

Result<std::shared_ptr<TrayIcon>> GtkApp::tray_icon(TrayIconSpec spec) {
  assert_main_thread(*this, "tray_icon");
  std::string id = spec.id;
  auto model = make_tray(*this, std::move(spec));
  if (!model) return model.error();
  trays_[id] = model.value();
  return model.value()->icon;
}

std::shared_ptr<TrayIcon> GtkApp::tray_by_id(std::string_view id) {
  auto it = trays_.find(id);
  if (it == trays_.end()) return nullptr;
  return it->second->icon;
}

std::vector<std::shared_ptr<GtkApp::TrayModel>> GtkApp::tray_models() const {
  std::vector<std::shared_ptr<TrayModel>> out;
  for (const auto& [id, m] : trays_) out.push_back(m);
  return out;
}

Status GtkApp::emit(std::string_view event, const nlohmann::ordered_json& payload) {
  std::string text;
  try {
    text = payload.dump();
  } catch (const std::exception& e) {
    return fail(e.what());
  }
  run_on_main([this, name = std::string(event), text = std::move(text)] {
    for (const auto& [label, window] : windows_) window->deliver_event(name, text);
  });
  return {};
}

void GtkApp::exit(int code) {
  exit_code_ = code;
  run_on_main([] { gtk_main_quit(); });
}

void GtkApp::open_link(const std::string& uri) {
  if (!opener_) return;
  auto status = opener_->open_url(uri);
  if (!status)
    std::fprintf(stderr, "talvo: cannot open %s: %s\n", uri.c_str(),
                 status.error().message.c_str());
}

Result<BuildOutcome> build(AppSpec spec, AppConfig config, int argc, char** argv) {
  // The view paints in software (gtk_window.cpp), so WebKit's GPU frame
  // sharing is never used; yet making the web context probes for it,
  // creating a GL context with Mesa in this process before the web process
  // is started. Turned off unless the user chose otherwise; set before GTK
  // starts threads of its own that read the environment. WebKit may read it
  // again later (a web process that is started anew), so it stays in our
  // environment; the programs we start get the session's without it.
  (void)talvo::platform::setForOwnUse("WEBKIT_DISABLE_DMABUF_RENDERER", "1");
  std::vector<std::string> args(argv, argv + argc);
  std::unique_ptr<talvo::platform::SingleInstance> instance;
  if (spec.single_instance) {
    auto dir = talvo::platform::userRuntimeDir(config.identifier);
    if (!dir.ok()) return fail(dir.error().text);
    char cwd_buf[4096];
    std::string cwd = getcwd(cwd_buf, sizeof cwd_buf) ? cwd_buf : "";
    auto acquired = talvo::platform::SingleInstance::acquire(*dir, config.identifier, args, cwd);
    if (!acquired) return fail(acquired.error().text);
    if (acquired->handedOver) return BuildOutcome{nullptr, true};
    instance = std::move(acquired->primary);
  }
  // GTK reads (and removes) its own options; the program keeps the full line.
  int gtk_argc = argc;
  char** gtk_argv = argv;
  // GDK looks for the display's GL visuals as it starts: it loads Mesa and
  // makes a GL context for that, 0.1 s and more before the window can
  // exist. Nothing here draws with GDK's GL (the view paints in software),
  // so the look is skipped. Only GTK's start reads the switch; it is taken
  // back at once, so that what the program starts (a game, a browser) gets
  // the environment it would have had.
  const bool gl_switched = g_getenv("GDK_GL") == nullptr && g_setenv("GDK_GL", "disable", FALSE);
  const bool started = gtk_init_check(&gtk_argc, &gtk_argv);
  if (gl_switched) g_unsetenv("GDK_GL");
  if (!started) {
    return fail("failed to initialize GTK: cannot open the display");
  }
  g_set_prgname(config.identifier.c_str());
  auto app = std::make_unique<GtkApp>(std::move(spec), std::move(config), std::move(args),
                                      std::move(instance));
  app->init_web_context();
  return BuildOutcome{std::move(app), false};
}

int run(App& base) {
  auto& app = static_cast<GtkApp&>(base);
  app.run_on_main([&app] {
    app.create_windows();
    start_automation(app);
    if (app.spec().setup) {
      auto status = app.spec().setup(app);
#ifdef TALVO_AUTOMATION
      // Test builds only: a setup hook that fails, to check how it ends.
      if (const char* injected = std::getenv("TALVO_AUTOMATION_SETUP_ERROR")) {
        status = fail(injected);
      }
#endif
      if (!status) {
        std::fprintf(stderr, "Failed to setup app: error encountered during setup hook: %s\n",
                     status.error().message.c_str());
        std::fflush(stderr);
        _exit(101);
      }
    }
    app.finish_setup();
  });
  gtk_main();
  return app.exit_code();
}

}  // namespace talvo::framework::gtk
