#pragma once

// Shared between the GTK backend's files; not part of the framework's API.

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/single_instance.h"
#include "src/framework/app.h"

namespace talvo::framework::gtk {

// Our pages' origin: the custom scheme and its one host.
inline constexpr const char* kScheme = "app";
inline constexpr const char* kOrigin = "app://app";
bool is_own_uri(const char* uri);

class GtkApp;

class GtkWebWindow final : public Window, public std::enable_shared_from_this<GtkWebWindow> {
 public:
  GtkWebWindow(GtkApp& app, const WindowConfig& config, WebKitWebContext* context);
  ~GtkWebWindow() override;

  const std::string& label() const override { return label_; }
  Status show() override;
  Status hide() override;
  Status minimize() override;
  Status unminimize() override;
  Status focus() override;
  Status set_size(LogicalSize size) override;
  Status set_min_size(LogicalSize size) override;
  Status set_resizable(bool resizable) override;
  Status set_always_on_top(bool on_top) override;
  Result<std::optional<Monitor>> current_monitor() override;
  Status set_position(PhysicalPosition position) override;
  Status center() override;
  Status start_dragging() override;
  bool is_visible() const override;

  void load(const std::string& uri);
  // Delivers an event to this window's page (main thread).
  void deliver_event(const std::string& name, const std::string& payload_json);

  GtkWindow* gtk_window() const { return window_; }
  WebKitWebView* view() const { return view_; }
  bool always_on_top() const { return on_top_; }
  LogicalSize min_size() const { return min_size_; }
  bool resizable() const { return resizable_; }

 private:
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
  static gboolean on_draw(GtkWidget*, cairo_t* cr, gpointer self);
  static void on_realize(GtkWidget*, gpointer self);
  static gboolean on_draw_over(GtkWidget*, cairo_t* cr, gpointer self);
  static gboolean on_redraw(gpointer self);
  static gboolean on_button_press(GtkWidget*, GdkEventButton*, gpointer self);
  static gboolean on_button_release(GtkWidget*, GdkEventButton*, gpointer self);
  static gboolean on_message(WebKitUserContentManager*, JSCValue* value,
                             WebKitScriptMessageReply* reply, gpointer self);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer self);
  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer self);

  void apply_geometry();
  GdkMonitor* monitor() const;
  Status check(const char* op) const;

  GtkApp& app_;
  std::string label_;
  GtkWindow* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  WebKitUserContentManager* content_ = nullptr;
  LogicalSize size_;
  LogicalSize min_size_;
  bool resizable_ = true;
  bool on_top_ = false;
  std::optional<std::uint32_t> background_;
  // Whether the web view has put anything but black on the screen yet, and
  // whether a redraw to look again is pending.
  bool view_painted_ = false;
  guint redraw_ = 0;
  gint64 covered_since_ = 0;
  // The last press on the page, for start_dragging.
  struct Press {
    guint button = 0;
    double x_root = 0, y_root = 0;
    guint32 time = 0;
    bool released = true;
  } press_;
};

class GtkApp final : public App {
 public:
  GtkApp(AppSpec spec, AppConfig config, std::vector<std::string> args,
         std::unique_ptr<talvo::platform::SingleInstance> instance);
  ~GtkApp() override;

  void init_web_context();
  void create_windows();

  // App
  void run_on_main(std::function<void()> fn) override;
  Result<std::filesystem::path> local_data_dir() const override;
  Result<std::filesystem::path> resource_dir() const override;
  std::shared_ptr<Window> window(std::string_view label) override;
  Result<std::shared_ptr<MenuItem>> menu_item(MenuItemSpec spec) override;
  Result<std::shared_ptr<Menu>> menu(std::vector<MenuEntry> entries) override;
  Result<std::shared_ptr<TrayIcon>> tray_icon(TrayIconSpec spec) override;
  std::shared_ptr<TrayIcon> tray_by_id(std::string_view id) override;
  std::optional<Icon> default_window_icon() const override { return default_icon_; }
  Status emit(std::string_view event, const nlohmann::ordered_json& payload) override;
  void exit(int code) override;

  int exit_code() const { return exit_code_.load(); }
  // The setup hook has returned success (main thread).
  void finish_setup() { setup_finished(); }
  const std::string& csp() const { return csp_; }
  void page_invoke(GtkWebWindow* from, Invocation invocation) {
    handle_page_invoke(from, std::move(invocation));
  }
  // Window events from GTK; true when a close was refused.
  bool window_event(GtkWebWindow& window, WindowEvent::Kind kind) {
    return dispatch_window_event(window, kind);
  }
  void forget_window(const std::string& label) { windows_.erase(label); }
  // Hands a link to the system's handler (the opener plugin's link rule).
  void open_link(const std::string& uri);
  std::shared_ptr<GtkWebWindow> gtk_window(std::string_view label);

  // For the test automation socket.
  struct TrayModel;
  std::vector<std::shared_ptr<TrayModel>> tray_models() const;

 private:
  static void on_scheme_request(WebKitURISchemeRequest* request, gpointer self);
  static gboolean on_instance(gint fd, GIOCondition, gpointer self);
  struct HandOverWatch;
  static gboolean on_hand_over_data(gint fd, GIOCondition, gpointer watch);
  static gboolean on_hand_over_late(gpointer watch);
  static void end_hand_over(HandOverWatch* watch);

  std::unique_ptr<talvo::platform::SingleInstance> instance_;
  WebKitWebContext* context_ = nullptr;
  std::map<std::string, std::shared_ptr<GtkWebWindow>, std::less<>> windows_;
  std::map<std::string, std::shared_ptr<TrayModel>, std::less<>> trays_;
  std::optional<Icon> default_icon_;
  std::string csp_;
  Result<std::filesystem::path> data_dir_;
  Result<std::filesystem::path> resource_dir_;
  std::atomic<int> exit_code_{0};
};

// Tray pieces (gtk_tray.cpp).
Result<std::shared_ptr<MenuItem>> make_menu_item(GtkApp& app, MenuItemSpec spec);
Result<std::shared_ptr<Menu>> make_menu(GtkApp& app, std::vector<MenuEntry> entries);
struct GtkApp::TrayModel {
  std::shared_ptr<TrayIcon> icon;
  TrayIconSpec spec;
};
Result<std::shared_ptr<GtkApp::TrayModel>> make_tray(GtkApp& app, TrayIconSpec spec);

// Services (gtk_services.cpp).
std::shared_ptr<Opener> make_opener();
std::shared_ptr<Dialogs> make_dialogs(GtkApp& app);
// The test automation socket; inert unless built in and asked for.
void start_automation(GtkApp& app);

// Gives a native window the colour 0xRRGGBB as the background its display
// server fills it with before the program has drawn (gtk_x11.cpp); nothing
// where the display has no such thing.
void set_native_background(GdkWindow* window, std::uint32_t rgb);

// The test variant's stand-in for the native file dialog, which a test
// cannot drive: when the automation socket has queued the answer of the next
// pick ("dialog.pick"), that answer is taken (and the options kept for
// "dialog.asked") instead of showing the dialog. Always false in the shipped
// program.
bool take_scripted_pick(const FileDialogOptions& options, std::optional<std::string>& answer);

}  // namespace talvo::framework::gtk
