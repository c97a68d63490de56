// The tray on an AppIndicator (StatusNotifierItem). Its menu is a GtkMenu.
// An AppIndicator has no click events of its own and no tooltip: the icon
// handler is never called here, the tooltip is the indicator's title, and the
// platform opens the menu on a click (see docs/desktop-framework.md).

#include <libayatana-appindicator/app-indicator.h>

#include <filesystem>
#include <mutex>

#include "platform/paths.h"
#include "src/framework/gtk/gtk_internal.h"

namespace talvo::framework::gtk {

namespace {

// The lock covers the text and the enabled state, so both can be read off the main thread, while
// the setters assert that they run on it. The id is not changed after construction and is read
// without the lock.
class GtkMenuItemHandle final : public MenuItem {
 public:
  GtkMenuItemHandle(GtkApp& app, MenuItemSpec spec) : app_(app), spec_(std::move(spec)) {
    widget_ = gtk_menu_item_new_with_label(spec_.text.c_str());
    // A new widget has a floating reference; sinking it makes this object an owner. A menu it is
    // appended to takes a reference of its own, so the widget can outlive that menu.
    g_object_ref_sink(widget_);
    gtk_widget_set_sensitive(widget_, spec_.enabled);
    g_signal_connect(widget_, "activate", G_CALLBACK(&GtkMenuItemHandle::on_activate), this);
    gtk_widget_show(widget_);
  }
  ~GtkMenuItemHandle() override { g_object_unref(widget_); }

  const std::string& id() const override { return spec_.id; }
  std::string text() const override {
    std::lock_guard g(lock_);
    return spec_.text;
  }
  bool enabled() const override {
    std::lock_guard g(lock_);
    return spec_.enabled;
  }
  Status set_text(const std::string& text) override {
    assert_main_thread(app_, "menu item set_text");
    // The widget is changed before the lock is taken: whatever GTK runs during the call may read
    // text() without deadlocking on the mutex, which is not recursive.
    gtk_menu_item_set_label(GTK_MENU_ITEM(widget_), text.c_str());
    std::lock_guard g(lock_);
    spec_.text = text;
    return {};
  }
  Status set_enabled(bool enabled) override {
    assert_main_thread(app_, "menu item set_enabled");
    gtk_widget_set_sensitive(widget_, enabled);
    std::lock_guard g(lock_);
    spec_.enabled = enabled;
    return {};
  }

  GtkWidget* widget() const { return widget_; }
  // Replaces any earlier handler. make_tray sets one on each item of its menu, so an item shared
  // by two trays reports to the tray made last. With no handler, activating the item does nothing.
  void set_handler(std::function<void(const std::string&)> handler) {
    handler_ = std::move(handler);
  }
  void activate() {
    if (handler_) handler_(spec_.id);
  }

 private:
  static void on_activate(GtkMenuItem*, gpointer self) {
    static_cast<GtkMenuItemHandle*>(self)->activate();
  }

  GtkApp& app_;
  mutable std::mutex lock_;
  MenuItemSpec spec_;
  GtkWidget* widget_;
  std::function<void(const std::string&)> handler_;
};

// Fills the GtkMenu once, in the order of the entries. The entries are kept because they share
// ownership of the handles whose widgets the menu shows.
class GtkMenuHandle final : public Menu {
 public:
  explicit GtkMenuHandle(std::vector<MenuEntry> entries) : entries_(std::move(entries)) {
    menu_ = gtk_menu_new();
    g_object_ref_sink(menu_);
    for (const auto& e : entries_) {
      if (const auto* item = std::get_if<std::shared_ptr<MenuItem>>(&e)) {
        auto* handle = dynamic_cast<GtkMenuItemHandle*>(item->get());
        if (handle) gtk_menu_shell_append(GTK_MENU_SHELL(menu_), handle->widget());
      } else {
        GtkWidget* sep = gtk_separator_menu_item_new();
        gtk_widget_show(sep);
        gtk_menu_shell_append(GTK_MENU_SHELL(menu_), sep);
      }
    }
  }
  ~GtkMenuHandle() override { g_object_unref(menu_); }
  const std::vector<MenuEntry>& entries() const override { return entries_; }
  GtkMenu* menu() const { return GTK_MENU(menu_); }

 private:
  std::vector<MenuEntry> entries_;
  GtkWidget* menu_;
};

// Writes the icon where the indicator can read it: the user's runtime
// folder, which is private and goes away with the session.
std::optional<std::filesystem::path> write_icon(const std::string& app_id, const std::string& id,
                                                const Icon& icon) {
  auto runtime = talvo::platform::userRuntimeDir(app_id);
  if (!runtime.ok()) return std::nullopt;
  auto dir = *runtime / (app_id + "-icons");
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  auto file = dir / ("tray-" + id + ".png");
  // The pixbuf borrows the pixels without copying them, so it is released before icon can go away.
  // Rows are packed RGBA at four bytes a pixel: an icon 32 pixels wide has a stride of 128 bytes.
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(
      icon.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon.width),
      static_cast<int>(icon.height), static_cast<int>(icon.width * 4), nullptr, nullptr);
  gboolean saved = gdk_pixbuf_save(pixbuf, file.c_str(), "png", nullptr, nullptr);
  g_object_unref(pixbuf);
  if (!saved) return std::nullopt;
  return file;
}

class GtkTrayIcon final : public TrayIcon {
 public:
  GtkTrayIcon(GtkApp& app, const TrayIconSpec& spec) : app_(app), id_(spec.id) {
    indicator_ = app_indicator_new(("app.talvo.desktop-" + id_).c_str(), "",
                                   APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    (void)set_icon(spec.icon);
    (void)set_tooltip(spec.tooltip);
    if (auto* menu = dynamic_cast<GtkMenuHandle*>(spec.menu.get())) {
      app_indicator_set_menu(indicator_, menu->menu());
      // No clicks of the icon reach us; the item's secondary activation (a
      // middle click) chooses the menu item the program named for it.
      for (const auto& e : menu->entries()) {
        const auto* item = std::get_if<std::shared_ptr<MenuItem>>(&e);
        // If several items share the named id, the last one becomes the target. The static_cast
        // below relies on make_menu having refused items of other kinds.
        if (item && spec.secondary_activate_item == (*item)->id()) {
          app_indicator_set_secondary_activate_target(
              indicator_, static_cast<GtkMenuItemHandle*>(item->get())->widget());
        }
      }
    }
    // An indicator starts passive, which is hidden, so it turns active last, after the icon, title
    // and menu have been set.
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
  }
  ~GtkTrayIcon() override { g_object_unref(indicator_); }

  const std::string& id() const override { return id_; }
  Status set_tooltip(std::optional<std::string> tooltip) override {
    assert_main_thread(app_, "tray set_tooltip");
    // No tooltip and an empty one give the same title; tooltip() still tells them apart, since the
    // optional itself is stored.
    app_indicator_set_title(indicator_, tooltip ? tooltip->c_str() : "");
    std::lock_guard g(lock_);
    tooltip_ = std::move(tooltip);
    return {};
  }
  std::optional<std::string> tooltip() const override {
    std::lock_guard g(lock_);
    return tooltip_;
  }
  Status set_icon(std::optional<Icon> icon) override {
    assert_main_thread(app_, "tray set_icon");
    // No icon means no change: the call succeeds and the indicator keeps what it shows.
    if (!icon) return {};
    auto file = write_icon(app_.config().identifier, id_, *icon);
    if (!file) return fail("cannot write the tray icon");
    // The indicator looks its icon up by name in a theme folder, so the path is split: for the id
    // main, tray-main.png gives its folder here and the name tray-main below.
    app_indicator_set_icon_theme_path(indicator_, file->parent_path().c_str());
    app_indicator_set_icon_full(indicator_, file->stem().c_str(),
                                app_.config().product_name.c_str());
    return {};
  }

 private:
  GtkApp& app_;
  std::string id_;
  AppIndicator* indicator_;
  mutable std::mutex lock_;
  std::optional<std::string> tooltip_;
};

}  // namespace

Result<std::shared_ptr<MenuItem>> make_menu_item(GtkApp& app, MenuItemSpec spec) {
  if (spec.id.empty()) return fail("a menu item needs an id");
  return std::shared_ptr<MenuItem>(std::make_shared<GtkMenuItemHandle>(app, std::move(spec)));
}

Result<std::shared_ptr<Menu>> make_menu(GtkApp&, std::vector<MenuEntry> entries) {
  for (const auto& e : entries) {
    if (const auto* item = std::get_if<std::shared_ptr<MenuItem>>(&e)) {
      // A null item fails this cast as well, so the code that later casts without a check gets
      // real handles.
      if (!dynamic_cast<GtkMenuItemHandle*>(item->get())) return fail("not a menu item of ours");
    }
  }
  return std::shared_ptr<Menu>(std::make_shared<GtkMenuHandle>(std::move(entries)));
}

Result<std::shared_ptr<GtkApp::TrayModel>> make_tray(GtkApp& app, TrayIconSpec spec) {
  if (spec.id.empty()) return fail("a tray icon needs an id");
  auto model = std::make_shared<GtkApp::TrayModel>();
  model->icon = std::make_shared<GtkTrayIcon>(app, spec);
  if (spec.menu) {
    GtkApp* a = &app;
    // The handlers run long after this call, so each holds its own copy of on_menu and a pointer
    // to the app, which must outlive them.
    TrayMenuHandler on_menu = spec.on_menu;
    for (const auto& e : spec.menu->entries()) {
      if (const auto* item = std::get_if<std::shared_ptr<MenuItem>>(&e)) {
        static_cast<GtkMenuItemHandle*>(item->get())
            ->set_handler([a, on_menu](const std::string& id) {
              if (on_menu) on_menu(*a, id);
            });
      }
    }
  }
  // Moved last, as the steps above still read spec. The model then keeps the menu alive, and with
  // it the items whose bare addresses their activate signals carry.
  model->spec = std::move(spec);
  return model;
}

}  // namespace talvo::framework::gtk
