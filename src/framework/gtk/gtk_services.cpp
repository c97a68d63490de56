#include <gio/gdesktopappinfo.h>

#include <csignal>
#include <cstring>
#include <unordered_map>

#include "src/framework/gtk/gtk_internal.h"

namespace talvo::framework::gtk {

namespace {

// Runs in the launched child before exec: our process ignores SIGPIPE,
// the programs we start get the default back.
void reset_child_signals(gpointer) {
  struct sigaction sa {};
  sa.sa_handler = SIG_DFL;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGPIPE, &sa, nullptr);
}

std::string take_error(GError* error, const char* fallback) {
  std::string text = error && error->message ? error->message : fallback;
  if (error) g_error_free(error);
  return text;
}

class GioOpener final : public Opener {
 public:
  Status open_url(const std::string& url) override {
    GError* error = nullptr;
    char* scheme = g_uri_parse_scheme(url.c_str());
    GAppInfo* info = scheme ? g_app_info_get_default_for_uri_scheme(scheme) : nullptr;
    g_free(scheme);
    if (info != nullptr && G_IS_DESKTOP_APP_INFO(info)) {
      GList uris{const_cast<char*>(url.c_str()), nullptr, nullptr};
      gboolean ok = g_desktop_app_info_launch_uris_as_manager(
          G_DESKTOP_APP_INFO(info), &uris, nullptr, G_SPAWN_SEARCH_PATH, reset_child_signals,
          nullptr, nullptr, nullptr, &error);
      g_object_unref(info);
      if (!ok) return fail(take_error(error, "the URL could not be opened"));
      return {};
    }
    if (info) g_object_unref(info);
    // No desktop entry handles the scheme: let GIO say why (or use another
    // kind of handler it knows).
    if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) {
      return fail(take_error(error, "the URL could not be opened"));
    }
    return {};
  }
};

class GtkDialogs final : public Dialogs {
 public:
  explicit GtkDialogs(GtkApp& app) : app_(app) {}

  void pick_file(FileDialogOptions options,
                 std::function<void(std::optional<std::string>)> done) override {
    app_.run_on_main([this, options = std::move(options), done = std::move(done)]() mutable {
      show(options, std::move(done));
    });
  }

 private:
  struct Pending {
    std::function<void(std::optional<std::string>)> done;
  };

  static std::string case_free_pattern(const std::string& ext) {
    std::string p = "*.";
    for (char c : ext) {
      if (g_ascii_isalpha(c)) {
        p += '[';
        p += g_ascii_tolower(c);
        p += g_ascii_toupper(c);
        p += ']';
      } else {
        p += c;
      }
    }
    return p;
  }

  void show(const FileDialogOptions& options,
            std::function<void(std::optional<std::string>)> done) {
    if (std::optional<std::string> scripted; take_scripted_pick(options, scripted)) {
      done(std::move(scripted));
      return;
    }
    auto main = app_.gtk_window("main");
    GtkFileChooserNative* chooser =
        gtk_file_chooser_native_new(options.title.c_str(), main ? main->gtk_window() : nullptr,
                                    GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
    gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(chooser), FALSE);
    for (const auto& f : options.filters) {
      GtkFileFilter* filter = gtk_file_filter_new();
      gtk_file_filter_set_name(filter, f.name.c_str());
      for (const auto& ext : f.extensions) {
        gtk_file_filter_add_pattern(filter, case_free_pattern(ext).c_str());
      }
      gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(chooser), filter);
    }
    auto* pending = new Pending{std::move(done)};
    g_signal_connect(chooser, "response", G_CALLBACK(&GtkDialogs::on_response), pending);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
  }

  static void on_response(GtkNativeDialog* dialog, gint response, gpointer data) {
    auto* pending = static_cast<Pending*>(data);
    std::optional<std::string> path;
    if (response == GTK_RESPONSE_ACCEPT) {
      if (char* file = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
        path = file;
        g_free(file);
      }
    }
    g_object_unref(dialog);
    auto done = std::move(pending->done);
    delete pending;
    if (done) done(std::move(path));
  }

  GtkApp& app_;
};

}  // namespace

std::shared_ptr<Opener> make_opener() { return std::make_shared<GioOpener>(); }

std::shared_ptr<Dialogs> make_dialogs(GtkApp& app) { return std::make_shared<GtkDialogs>(app); }

Icon draw_app_icon(int size) {
  // A rounded square with a diagonal gradient and a light ring: the
  // program's own mark, drawn rather than read from a file.
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, size, size);
  cairo_t* cr = cairo_create(surface);
  double s = size;
  double r = s * 0.22;
  cairo_new_sub_path(cr);
  cairo_arc(cr, s - r, r, r, -G_PI / 2, 0);
  cairo_arc(cr, s - r, s - r, r, 0, G_PI / 2);
  cairo_arc(cr, r, s - r, r, G_PI / 2, G_PI);
  cairo_arc(cr, r, r, r, G_PI, 3 * G_PI / 2);
  cairo_close_path(cr);
  cairo_pattern_t* grad = cairo_pattern_create_linear(0, 0, s, s);
  cairo_pattern_add_color_stop_rgb(grad, 0, 0.10, 0.55, 0.95);
  cairo_pattern_add_color_stop_rgb(grad, 1, 0.35, 0.20, 0.85);
  cairo_set_source(cr, grad);
  cairo_fill(cr);
  cairo_pattern_destroy(grad);
  cairo_set_source_rgba(cr, 1, 1, 1, 0.92);
  cairo_set_line_width(cr, s * 0.09);
  cairo_arc(cr, s / 2, s / 2, s * 0.26, 0, 2 * G_PI);
  cairo_stroke(cr);
  cairo_arc(cr, s / 2, s / 2, s * 0.08, 0, 2 * G_PI);
  cairo_fill(cr);
  cairo_destroy(cr);
  cairo_surface_flush(surface);

  Icon icon;
  icon.width = static_cast<std::uint32_t>(size);
  icon.height = static_cast<std::uint32_t>(size);
  icon.rgba.resize(static_cast<std::size_t>(size) * size * 4);
  const unsigned char* data = cairo_image_surface_get_data(surface);
  int stride = cairo_image_surface_get_stride(surface);
  for (int y = 0; y < size; ++y) {
    for (int x = 0; x < size; ++x) {
      // Cairo keeps premultiplied native-endian ARGB; icons are straight RGBA.
      std::uint32_t px;
      std::memcpy(&px, data + y * stride + x * 4, 4);
      std::uint8_t a = px >> 24;
      auto un = [a](std::uint8_t c) -> std::uint8_t {
        return a == 0 ? 0 : static_cast<std::uint8_t>(std::min(255, c * 255 / a));
      };
      std::size_t o = (static_cast<std::size_t>(y) * size + x) * 4;
      icon.rgba[o] = un((px >> 16) & 0xff);
      icon.rgba[o + 1] = un((px >> 8) & 0xff);
      icon.rgba[o + 2] = un(px & 0xff);
      icon.rgba[o + 3] = a;
    }
  }
  cairo_surface_destroy(surface);
  return icon;
}

}  // namespace talvo::framework::gtk
