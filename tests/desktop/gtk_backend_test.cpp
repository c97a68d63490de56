// The GTK backend's tray, menu and window operations in this process, on an
// Xvfb of its own (no window manager, no tray host: the calls must still
// succeed and keep their model).

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include "src/framework/gtk/gtk_app.h"
#include "src/framework/gtk/gtk_internal.h"
#include "tests/desktop/xvfb.h"

namespace {

using namespace talvo::framework;
using namespace talvo::desktop_testing;

class GtkBackend : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string t = "/tmp/talvo-gtk-" + std::to_string(getpid()) + "-XXXXXX";
    root_ = new fs::path(mkdtemp(t.data()));
    fs::create_directories(*root_ / "run");
    fs::permissions(*root_ / "run", fs::perms::owner_all);
    display_ = new Display(*root_ / "xvfb.log");
    if (display_->name().empty()) return;
    setenv("DISPLAY", display_->name().c_str(), 1);
    setenv("XDG_RUNTIME_DIR", (*root_ / "run").c_str(), 1);
    setenv("XDG_DATA_HOME", (*root_ / "data").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (*root_ / "config").c_str(), 1);
    setenv("XDG_CACHE_HOME", (*root_ / "cache").c_str(), 1);
    setenv("NO_AT_BRIDGE", "1", 1);
    setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 1);
    AppConfig config;
    config.identifier = "app.talvo.test-" + std::to_string(getpid());
    config.product_name = "talvo";
    WindowConfig w;
    w.label = "main";
    w.width = 1120;
    w.height = 720;
    w.min_width = 980;
    w.min_height = 640;
    w.visible = false;
    w.centered = true;
    w.decorations = false;
    config.windows.push_back(w);
    AppBuilder b;
    b.setup([](App& app) -> Status {
      if (on_setup_) on_setup_(app);
      app.exit(0);
      return {};
    });
    gl_switch_given_ = getenv("GDK_GL") != nullptr;
    char arg0[] = "gtk_backend_test";
    char* argv[] = {arg0, nullptr};
    auto built = gtk::build(b.take(), std::move(config), 1, argv);
    if (built) app_ = built.value().app.release();
  }
  static void TearDownTestSuite() {
    // The app stays: GTK cannot be torn down and set up again in a process.
    delete display_;
    std::error_code ec;
    fs::remove_all(*root_, ec);
  }
  void SetUp() override {
    if (display_->name().empty()) GTEST_SKIP() << "Xvfb is not installed or did not start";
    ASSERT_NE(app_, nullptr) << "the GTK backend did not build";
  }
  static void pump() {
    while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
  }

  // Runs the event loop once: the windows are created, then `check` runs as
  // the setup hook and the loop ends.
  static void run_loop(std::function<void(App&)> check) {
    on_setup_ = std::move(check);
    gtk::run(*app_);
  }
  // Lets X and GTK settle until `done` holds (at most a second).
  static bool settle(const std::function<bool()>& done) {
    for (int i = 0; i < 100; ++i) {
      pump();
      if (done()) return true;
      g_usleep(10000);
    }
    return done();
  }

  static inline std::function<void(App&)> on_setup_;
  static inline bool gl_switch_given_ = false;
  static inline fs::path* root_ = nullptr;
  static inline Display* display_ = nullptr;
  static inline App* app_ = nullptr;
};

// GDK's GL is off in the program, which never draws with it; the switch
// that turned it off is gone from the environment that what the program
// starts inherits.
TEST_F(GtkBackend, GdkGlIsOffWithoutTheSwitchLeftInTheEnvironment) {
  if (gl_switch_given_) GTEST_SKIP() << "GDK_GL was set for the test";
  EXPECT_EQ(getenv("GDK_GL"), nullptr);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_widget_realize(window);
  GError* error = nullptr;
  GdkGLContext* gl = gdk_window_create_gl_context(gtk_widget_get_window(window), &error);
  EXPECT_EQ(gl, nullptr);
  ASSERT_NE(error, nullptr);
  // (GDK names its other switch in this message, whichever of the two it was.)
  EXPECT_NE(std::string(error->message).find("GL support disabled"), std::string::npos)
      << error->message;
  g_error_free(error);
  if (gl) g_object_unref(gl);
  gtk_widget_destroy(window);
}

TEST_F(GtkBackend, TrayMenuAndItemsKeepTheirModel) {
  auto open = app_->menu_item({"open", "باز کردن talvo", true});
  auto stop = app_->menu_item({"stop", "چیزی روشن نیست", false});
  ASSERT_TRUE(open.ok() && stop.ok());
  auto menu = app_->menu({open.value(), stop.value(), MenuSeparator{}});
  ASSERT_TRUE(menu.ok());
  std::vector<std::string> chosen;
  TrayIconSpec spec;
  spec.id = "main";
  spec.tooltip = "talvo";
  spec.icon = app_->default_window_icon();
  spec.menu = menu.value();
  spec.menu_on_left_click = false;
  spec.on_menu = [&](App&, const std::string& id) { chosen.push_back(id); };
  auto tray = app_->tray_icon(spec);
  ASSERT_TRUE(tray.ok()) << tray.error().message;
  EXPECT_EQ(app_->tray_by_id("main"), tray.value());
  ASSERT_TRUE(tray.value()->set_tooltip("talvo — DNS").ok());
  EXPECT_EQ(tray.value()->tooltip(), "talvo — DNS");
  ASSERT_TRUE(stop.value()->set_text("خاموش کردن").ok());
  ASSERT_TRUE(stop.value()->set_enabled(true).ok());
  EXPECT_EQ(stop.value()->text(), "خاموش کردن");
  EXPECT_TRUE(stop.value()->enabled());
  EXPECT_EQ(menu.value()->entries().size(), 3u);
  EXPECT_FALSE(app_->menu_item({"", "no id"}).ok());
  pump();
  EXPECT_TRUE(chosen.empty());
}

TEST_F(GtkBackend, WindowOperationsAnswerAndTakeEffect) {
  bool ran = false;
  run_loop([&](App& app) {
    ran = true;
    auto w = app.window("main");
    ASSERT_NE(w, nullptr);
    EXPECT_FALSE(w->is_visible());  // created hidden
    GtkWindow* gw = static_cast<gtk::GtkWebWindow*>(w.get())->gtk_window();
    auto geometry = [gw](int& x, int& y, int& width, int& height) {
      gtk_window_get_position(gw, &x, &y);
      gtk_window_get_size(gw, &width, &height);
    };
    ASSERT_TRUE(w->show().ok());
    int x = 0, y = 0, width = 0, height = 0;
    EXPECT_TRUE(settle([&] {
      geometry(x, y, width, height);
      return w->is_visible() && width == 1120 && x == 400 && y == 180;
    })) << x
        << "," << y << " " << width << "x" << height;

    // The compact form's calls, in their order.
    ASSERT_TRUE(w->set_min_size({360, 520}).ok());
    ASSERT_TRUE(w->set_size({380, 560}).ok());
    ASSERT_TRUE(w->set_resizable(false).ok());
    ASSERT_TRUE(w->set_always_on_top(true).ok());
    auto monitor = w->current_monitor();
    ASSERT_TRUE(monitor.ok());
    ASSERT_TRUE(monitor.value().has_value());
    EXPECT_EQ(monitor.value()->width, 1920u);
    EXPECT_EQ(monitor.value()->height, 1080u);
    EXPECT_EQ(monitor.value()->scale, 1.0);
    ASSERT_TRUE(w->set_position({1520, 444}).ok());
    EXPECT_TRUE(settle([&] {
      geometry(x, y, width, height);
      return width == 380 && height == 560 && x == 1520 && y == 444;
    })) << x
        << "," << y << " " << width << "x" << height;
    // Not resizable holds the size it was given (not the page's small request).
    gtk_window_resize(gw, 200, 200);
    settle([] { return false; });
    geometry(x, y, width, height);
    EXPECT_EQ(width, 380);
    EXPECT_EQ(height, 560);

    // And back: the normal form, centred again.
    ASSERT_TRUE(w->set_always_on_top(false).ok());
    ASSERT_TRUE(w->set_resizable(true).ok());
    ASSERT_TRUE(w->set_size({1120, 720}).ok());
    ASSERT_TRUE(w->set_min_size({980, 640}).ok());
    EXPECT_TRUE(settle([&] {
      geometry(x, y, width, height);
      return width == 1120 && height == 720;
    }));
    ASSERT_TRUE(w->center().ok());
    EXPECT_TRUE(settle([&] {
      geometry(x, y, width, height);
      return x == 400 && y == 180;
    })) << x
        << "," << y;
    // The minimum size holds.
    gtk_window_resize(gw, 500, 300);
    settle([] { return false; });
    geometry(x, y, width, height);
    EXPECT_GE(width, 980);
    EXPECT_GE(height, 640);
    ASSERT_TRUE(w->hide().ok());
    EXPECT_FALSE(w->is_visible());
  });
  EXPECT_TRUE(ran);
}

}  // namespace
