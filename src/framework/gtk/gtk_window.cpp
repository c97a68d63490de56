#include <cmath>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "src/framework/bridge_script.h"
#include "src/framework/gtk/gtk_internal.h"

namespace talvo::framework::gtk {

namespace {

bool external_scheme(std::string_view uri) {
  for (std::string_view prefix : {"http://", "https://", "mailto:", "tel:"}) {
    if (uri.substr(0, prefix.size()) == prefix) return true;
  }
  return false;
}

struct PendingReply {
  WebKitScriptMessageReply* reply;
  JSCContext* context;
};

void send_reply(PendingReply pending, const Answer& answer) {
  if (answer.ok()) {
    std::string text =
        answer.page_value().dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    JSCValue* value = jsc_value_new_from_json(pending.context, text.c_str());
    webkit_script_message_reply_return_value(pending.reply, value);
    g_object_unref(value);
  } else {
    webkit_script_message_reply_return_error_message(pending.reply, answer.error().message.c_str());
  }
  webkit_script_message_reply_unref(pending.reply);
  g_object_unref(pending.context);
}

std::optional<std::string> string_property(JSCValue* object, const char* name) {
  JSCValue* v = jsc_value_object_get_property(object, name);
  std::optional<std::string> out;
  if (v && jsc_value_is_string(v)) {
    char* s = jsc_value_to_string(v);
    out = s;
    g_free(s);
  }
  if (v) g_object_unref(v);
  return out;
}

}  // namespace

GtkWebWindow::GtkWebWindow(GtkApp& app, const WindowConfig& config, WebKitWebContext* context)
    : app_(app),
      label_(config.label),
      size_{config.width, config.height},
      min_size_{config.min_width.value_or(0), config.min_height.value_or(0)},
      resizable_(config.resizable),
      on_top_(config.always_on_top) {
  window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  g_object_ref_sink(window_);
  gtk_window_set_title(window_, config.title.c_str());
  gtk_window_set_decorated(window_, config.decorations);
  gtk_window_set_default_size(window_, static_cast<int>(config.width),
                              static_cast<int>(config.height));
  gtk_window_set_keep_above(window_, config.always_on_top);
  gtk_window_set_skip_taskbar_hint(window_, config.skip_taskbar);
  gtk_window_set_accept_focus(window_, config.focusable);
  gtk_window_set_focus_on_map(window_, config.focus);
  gtk_window_set_deletable(window_, config.closable);
  if (config.transparent) {
    GdkScreen* screen = gtk_widget_get_screen(GTK_WIDGET(window_));
    if (GdkVisual* visual = gdk_screen_get_rgba_visual(screen)) {
      gtk_widget_set_visual(GTK_WIDGET(window_), visual);
    }
    gtk_widget_set_app_paintable(GTK_WIDGET(window_), TRUE);
  }

  content_ = webkit_user_content_manager_new();
  WebKitUserScript* script = nullptr;
  {
    std::string allow = std::string(kOrigin) + "/*";
    const char* allow_list[] = {allow.c_str(), nullptr};
    script =
        webkit_user_script_new(kBridgeScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
  }
  webkit_user_content_manager_add_script(content_, script);
  webkit_user_script_unref(script);
  webkit_user_content_manager_register_script_message_handler_with_reply(content_, "talvo",
                                                                         nullptr);
  g_signal_connect(content_, "script-message-with-reply-received::talvo",
                   G_CALLBACK(&GtkWebWindow::on_message), this);

  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  // Painted in software, without WebKit's compositor: composited, the
  // program and its web processes held some 1.7 times the memory of a bare
  // web view, which a window kept in the tray beside a game takes from the
  // game. The page draws nothing that needs the compositor (its tilted wall
  // is projected by the page itself).
  webkit_settings_set_hardware_acceleration_policy(settings,
                                                   WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
#ifdef TALVO_AUTOMATION
  webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);
#endif
  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                       "user-content-manager", content_, "settings", settings,
                                       nullptr));
  g_object_unref(settings);
  if (config.transparent) {
    GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(view_, &clear);
  }
  if (!config.drag_drop) gtk_drag_dest_unset(GTK_WIDGET(view_));

  g_signal_connect(view_, "decide-policy", G_CALLBACK(&GtkWebWindow::on_decide_policy), this);
  g_signal_connect(view_, "create", G_CALLBACK(&GtkWebWindow::on_create), this);
  g_signal_connect(view_, "button-press-event", G_CALLBACK(&GtkWebWindow::on_button_press), this);
  g_signal_connect(view_, "button-release-event", G_CALLBACK(&GtkWebWindow::on_button_release),
                   this);
  g_signal_connect(window_, "delete-event", G_CALLBACK(&GtkWebWindow::on_delete), this);
  if (config.background) {
    background_ = *config.background;
    // Runs before the window draws its child, the web view: the page paints
    // over it once it has a frame, and until then the window shows this.
    g_signal_connect(window_, "draw", G_CALLBACK(&GtkWebWindow::on_draw), this);
    g_signal_connect_after(window_, "realize", G_CALLBACK(&GtkWebWindow::on_realize), this);
    g_signal_connect_after(window_, "draw", G_CALLBACK(&GtkWebWindow::on_draw_over), this);
  }

  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  gtk_widget_show(GTK_WIDGET(view_));
  apply_geometry();
  if (config.centered) (void)center();
  if (config.visible) gtk_widget_show(GTK_WIDGET(window_));
}

GtkWebWindow::~GtkWebWindow() {
  if (redraw_ != 0) g_source_remove(redraw_);
  if (window_) {
    gtk_widget_destroy(GTK_WIDGET(window_));
    g_object_unref(window_);
  }
  if (content_) g_object_unref(content_);
}

void GtkWebWindow::load(const std::string& uri) { webkit_web_view_load_uri(view_, uri.c_str()); }

Status GtkWebWindow::check(const char* op) const {
  assert_main_thread(app_, op);
  if (window_ == nullptr) return fail("the window is gone");
  return {};
}

Status GtkWebWindow::show() {
  if (auto s = check("show"); !s) return s;
  gtk_widget_show(GTK_WIDGET(window_));
  return {};
}

Status GtkWebWindow::hide() {
  if (auto s = check("hide"); !s) return s;
  gtk_widget_hide(GTK_WIDGET(window_));
  return {};
}

Status GtkWebWindow::minimize() {
  if (auto s = check("minimize"); !s) return s;
  gtk_window_iconify(window_);
  return {};
}

Status GtkWebWindow::unminimize() {
  if (auto s = check("unminimize"); !s) return s;
  gtk_window_deiconify(window_);
  return {};
}

Status GtkWebWindow::focus() {
  if (auto s = check("focus"); !s) return s;
  gtk_window_present(window_);
  return {};
}

void GtkWebWindow::apply_geometry() {
  // Not resizable is a fixed size by hints: GTK's own switch would shrink
  // the window to the web view's small natural request.
  GdkGeometry g{};
  auto hints = static_cast<GdkWindowHints>(GDK_HINT_MIN_SIZE);
  if (resizable_) {
    g.min_width = static_cast<int>(std::lround(min_size_.width));
    g.min_height = static_cast<int>(std::lround(min_size_.height));
  } else {
    g.min_width = g.max_width = static_cast<int>(std::lround(size_.width));
    g.min_height = g.max_height = static_cast<int>(std::lround(size_.height));
    hints = static_cast<GdkWindowHints>(hints | GDK_HINT_MAX_SIZE);
  }
  gtk_window_set_geometry_hints(window_, nullptr, &g, hints);
}

Status GtkWebWindow::set_size(LogicalSize size) {
  if (auto s = check("set_size"); !s) return s;
  if (!(size.width > 0 && size.height > 0)) return fail("invalid window size");
  size_ = size;
  if (!resizable_) apply_geometry();
  gtk_window_resize(window_, static_cast<int>(std::lround(size.width)),
                    static_cast<int>(std::lround(size.height)));
  return {};
}

Status GtkWebWindow::set_min_size(LogicalSize size) {
  if (auto s = check("set_min_size"); !s) return s;
  if (!(size.width >= 0 && size.height >= 0)) return fail("invalid window size");
  min_size_ = size;
  apply_geometry();
  return {};
}

Status GtkWebWindow::set_resizable(bool resizable) {
  if (auto s = check("set_resizable"); !s) return s;
  resizable_ = resizable;
  apply_geometry();
  return {};
}

Status GtkWebWindow::set_always_on_top(bool on_top) {
  if (auto s = check("set_always_on_top"); !s) return s;
  on_top_ = on_top;
  gtk_window_set_keep_above(window_, on_top);
  return {};
}

GdkMonitor* GtkWebWindow::monitor() const {
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window_));
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window_));
  if (gdk != nullptr) return gdk_display_get_monitor_at_window(display, gdk);
  if (GdkMonitor* primary = gdk_display_get_primary_monitor(display)) return primary;
  return gdk_display_get_n_monitors(display) > 0 ? gdk_display_get_monitor(display, 0) : nullptr;
}

Result<std::optional<Monitor>> GtkWebWindow::current_monitor() {
  if (auto s = check("current_monitor"); !s) return s.error();
  GdkMonitor* m = monitor();
  if (m == nullptr) return std::optional<Monitor>();
  GdkRectangle r;
  gdk_monitor_get_geometry(m, &r);
  int scale = gdk_monitor_get_scale_factor(m);
  Monitor out{r.x * scale, r.y * scale, static_cast<std::uint32_t>(r.width * scale),
              static_cast<std::uint32_t>(r.height * scale), static_cast<double>(scale)};
  return std::optional<Monitor>(out);
}

Status GtkWebWindow::set_position(PhysicalPosition position) {
  if (auto s = check("set_position"); !s) return s;
  GdkMonitor* m = monitor();
  int scale = m ? gdk_monitor_get_scale_factor(m) : 1;
  if (scale < 1) scale = 1;
  gtk_window_move(window_, position.x / scale, position.y / scale);
  return {};
}

Status GtkWebWindow::center() {
  if (auto s = check("center"); !s) return s;
  GdkMonitor* m = monitor();
  if (m == nullptr) return fail("no monitor to centre the window on");
  GdkRectangle r;
  gdk_monitor_get_geometry(m, &r);
  // The size last asked for: a resize made just before is not yet in
  // gtk_window_get_size, which would centre the window's old size.
  int w = static_cast<int>(std::lround(size_.width));
  int h = static_cast<int>(std::lround(size_.height));
  gtk_window_move(window_, r.x + (r.width - w) / 2, r.y + (r.height - h) / 2);
  return {};
}

Status GtkWebWindow::start_dragging() {
  if (auto s = check("start_dragging"); !s) return s;
  // A quick click may be over before the page's message arrives; moving
  // then would make the window jump with the next pointer motion.
  if (press_.released || press_.button == 0) return {};
  gtk_window_begin_move_drag(window_, static_cast<gint>(press_.button),
                             static_cast<gint>(press_.x_root), static_cast<gint>(press_.y_root),
                             press_.time);
  return {};
}

bool GtkWebWindow::is_visible() const {
  return window_ != nullptr && gtk_widget_get_visible(GTK_WIDGET(window_));
}

void GtkWebWindow::deliver_event(const std::string& name, const std::string& payload_json) {
  if (!is_own_uri(webkit_web_view_get_uri(view_))) return;
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&builder, "{sv}", "name", g_variant_new_string(name.c_str()));
  g_variant_builder_add(&builder, "{sv}", "payload", g_variant_new_string(payload_json.c_str()));
  webkit_web_view_call_async_javascript_function(view_, kDeliverEventBody, -1,
                                                 g_variant_builder_end(&builder), nullptr, nullptr,
                                                 nullptr, nullptr, nullptr);
}

gboolean GtkWebWindow::on_delete(GtkWidget*, GdkEvent*, gpointer self) {
  auto* w = static_cast<GtkWebWindow*>(self);
  if (w->app_.window_event(*w, WindowEvent::Kind::CloseRequested)) return TRUE;
  // Not refused: the window goes away.
  auto keep = w->shared_from_this();
  w->app_.forget_window(w->label_);
  return TRUE;
}

gboolean GtkWebWindow::on_draw(GtkWidget*, cairo_t* cr, gpointer self) {
  const std::uint32_t rgb = *static_cast<GtkWebWindow*>(self)->background_;
  cairo_save(cr);
  cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
  cairo_set_source_rgb(cr, ((rgb >> 16) & 0xff) / 255.0, ((rgb >> 8) & 0xff) / 255.0,
                       (rgb & 0xff) / 255.0);
  cairo_paint(cr);
  cairo_restore(cr);
  return FALSE;
}

void GtkWebWindow::on_realize(GtkWidget* widget, gpointer self) {
  // The first draw comes a frame or more after the window is mapped, later
  // still on a busy machine; until then an X server without a compositor
  // shows whatever lay beneath the window (GDK gives its windows no
  // background of their own). The server itself fills a window that has a
  // background colour the moment it is mapped or exposed, so the window
  // carries its colour from its first look.
  if (GdkWindow* gdk = gtk_widget_get_window(widget))
    set_native_background(gdk, *static_cast<GtkWebWindow*>(self)->background_);
}

namespace {

constexpr gint64 kLongestCover = 10 * G_USEC_PER_SEC;

// Whether the middle row of the frame `cr` draws holds anything but black
// and the window's own background `rgb`: the web view's first frames, drawn
// without the compositor, are either nothing (the background shows) or all
// black, until its web process has painted the page.
bool page_in_frame(cairo_t* cr, std::uint32_t rgb) {
  GdkRectangle clip;
  if (!gdk_cairo_get_clip_rectangle(cr, &clip) || clip.width <= 0) return false;
  cairo_surface_t* target = cairo_get_target(cr);
  double dx = 0, dy = 0, sx = 1, sy = 1;
  cairo_surface_get_device_offset(target, &dx, &dy);
  cairo_surface_get_device_scale(target, &sx, &sy);
  cairo_surface_flush(target);
  cairo_rectangle_int_t row{static_cast<int>(clip.x * sx + dx),
                            static_cast<int>((clip.y + clip.height / 2) * sy + dy),
                            static_cast<int>(clip.width * sx), 1};
  cairo_surface_t* image = cairo_surface_map_to_image(target, &row);
  bool other = false;
  if (cairo_image_surface_get_format(image) == CAIRO_FORMAT_ARGB32 ||
      cairo_image_surface_get_format(image) == CAIRO_FORMAT_RGB24) {
    const auto* px = reinterpret_cast<const std::uint32_t*>(cairo_image_surface_get_data(image));
    for (int x = 0; x < cairo_image_surface_get_width(image) && !other; ++x) {
      const std::uint32_t p = px[x] & 0xffffffu;
      other = p != 0 && p != rgb;
    }
  } else {
    other = true;  // a format we cannot read: nothing to hold the window back for
  }
  cairo_surface_unmap_image(target, image);
  return other;
}

}  // namespace

gboolean GtkWebWindow::on_draw_over(GtkWidget* widget, cairo_t* cr, gpointer self) {
  auto* w = static_cast<GtkWebWindow*>(self);
  if (w->view_painted_) return FALSE;
  const gint64 now = g_get_monotonic_time();
  if (w->covered_since_ == 0) w->covered_since_ = now;
  // A page that draws only the background colour across the middle would
  // never be told from an unpainted one: after a while, stop looking.
  if (page_in_frame(cr, *w->background_) || now - w->covered_since_ > kLongestCover) {
    w->view_painted_ = true;
    if (w->redraw_ != 0) g_source_remove(w->redraw_);
    w->redraw_ = 0;
    return FALSE;
  }
  // Until the view has painted, the window shows its background over it.
  // Every frame the web process sends draws the window again, and so looks
  // again: no draws of our own (but one when the wait is over). Drawing the
  // view before its web process has sent a frame makes WebKit wait for one
  // on this thread, up to half a second, while this thread is also what
  // hands the page its files.
  on_draw(widget, cr, self);
  if (w->redraw_ == 0) {
    w->redraw_ = g_timeout_add(kLongestCover / 1000 + 50, &GtkWebWindow::on_redraw, self);
  }
  return FALSE;
}

gboolean GtkWebWindow::on_redraw(gpointer self) {
  auto* w = static_cast<GtkWebWindow*>(self);
  w->redraw_ = 0;
  if (w->window_) gtk_widget_queue_draw(GTK_WIDGET(w->window_));
  return G_SOURCE_REMOVE;
}

gboolean GtkWebWindow::on_button_press(GtkWidget*, GdkEventButton* event, gpointer self) {
  auto* w = static_cast<GtkWebWindow*>(self);
  if (event->type == GDK_BUTTON_PRESS) {
    w->press_ = {event->button, event->x_root, event->y_root, event->time, false};
  }
  return FALSE;
}

gboolean GtkWebWindow::on_button_release(GtkWidget*, GdkEventButton*, gpointer self) {
  static_cast<GtkWebWindow*>(self)->press_.released = true;
  return FALSE;
}

gboolean GtkWebWindow::on_message(WebKitUserContentManager*, JSCValue* value,
                                  WebKitScriptMessageReply* reply, gpointer self) {
  auto* w = static_cast<GtkWebWindow*>(self);
  // Only our own page may reach the commands; anything else gets no answer.
  if (!is_own_uri(webkit_web_view_get_uri(w->view_))) return TRUE;

  webkit_script_message_reply_ref(reply);
  PendingReply pending{reply, JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)))};
  GtkApp& app = w->app_;
  ReplyChannel channel([&app, pending](Answer answer) {
    if (app.on_main_thread()) {
      send_reply(pending, answer);
    } else {
      app.run_on_main([pending, answer = std::move(answer)] { send_reply(pending, answer); });
    }
  });

  std::optional<std::string> cmd;
  std::optional<std::string> args_text;
  if (jsc_value_is_object(value)) {
    cmd = string_property(value, "cmd");
    args_text = string_property(value, "args");
  }
  if (!cmd || !args_text) {
    channel.reject("invalid invoke message");
    return TRUE;
  }
  nlohmann::json args;
  try {
    args = nlohmann::json::parse(*args_text);
  } catch (const std::exception&) {
    channel.reject("invalid invoke arguments");
    return TRUE;
  }
  app.page_invoke(w, Invocation{std::move(*cmd), std::move(args), std::move(channel)});
  return TRUE;
}

gboolean GtkWebWindow::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                        WebKitPolicyDecisionType type, gpointer self) {
  auto* w = static_cast<GtkWebWindow*>(self);
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;  // responses: only our own scheme is ever loaded
  }
  auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && is_own_uri(uri)) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  webkit_policy_decision_ignore(decision);
  // A link the user clicked with the primary button (Meta and Alt not held)
  // opens with the system's handler; a redirect, a script's navigation or a
  // dropped link opens nothing.
  std::string_view u = uri ? uri : "";
  guint button = webkit_navigation_action_get_mouse_button(action);
  guint mods = webkit_navigation_action_get_modifiers(action);
  if (webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED &&
      webkit_navigation_action_is_user_gesture(action) && (button == 0 || button == 1) &&
      (mods & (GDK_META_MASK | GDK_MOD1_MASK | GDK_SUPER_MASK)) == 0 && external_scheme(u)) {
    w->app_.open_link(std::string(u));
  }
  return TRUE;
}

GtkWidget* GtkWebWindow::on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) {
  return nullptr;  // no page opens windows
}

}  // namespace talvo::framework::gtk
