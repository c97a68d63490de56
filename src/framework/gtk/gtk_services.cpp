/*
 * Hands links to the desktop's default handler and shows the native file chooser, behind the
 * Opener and Dialogs interfaces that the two factories at the end return. Opening a link is
 * synchronous: its Status tells whether the launch succeeded. Picking a file is not: the request
 * is queued to the main loop, and the answer reaches the caller's callback later, from the
 * chooser's response signal.
 */
#include <gio/gdesktopappinfo.h>

#include <csignal>
#include <cstring>
#include <unordered_map>

#include "platform/session_env.h"
#include "src/framework/gtk/gtk_internal.h"

namespace talvo::framework::gtk {

namespace {

// Runs in the launched child before exec: our process ignores SIGPIPE,
// the programs we start get the default back.
void reset_child_signals(gpointer) {
  // An ignored signal stays ignored across exec, so the default has to be restored explicitly.
  // Between fork and exec, keep to async-signal-safe calls such as these.
  struct sigaction sa {};
  sa.sa_handler = SIG_DFL;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGPIPE, &sa, nullptr);
}

// Takes ownership of the error, so its message is copied before the free. The fallback covers a
// null error or a missing message.
std::string take_error(GError* error, const char* fallback) {
  std::string text = error && error->message ? error->message : fallback;
  if (error) g_error_free(error);
  return text;
}

// What a handler is started with: the session's environment, without the
// switches set for our own libraries (platform/session_env.h).
GAppLaunchContext* session_launch_context() {
  GAppLaunchContext* context = g_app_launch_context_new();
  // Unsetting a name on the context affects the launched program; our own environment keeps it.
  for (const auto& name : talvo::platform::ownUseNames())
    g_app_launch_context_unsetenv(context, name.c_str());
  return context;
}

class GioOpener final : public Opener {
 public:
  Status open_url(const std::string& url) override {
    GAppLaunchContext* context = session_launch_context();
    Status status = open_with(url, context);
    g_object_unref(context);
    return status;
  }

 private:
  static Status open_with(const std::string& url, GAppLaunchContext* context) {
    GError* error = nullptr;
    // Null when the text has no valid scheme; info then stays null too, and the default launch
    // below supplies the error.
    char* scheme = g_uri_parse_scheme(url.c_str());
    GAppInfo* info = scheme ? g_app_info_get_default_for_uri_scheme(scheme) : nullptr;
    g_free(scheme);
    if (info != nullptr && G_IS_DESKTOP_APP_INFO(info)) {
      // A one-element list on the stack, so there is no list to free.
      GList uris{const_cast<char*>(url.c_str()), nullptr, nullptr};
      gboolean ok = g_desktop_app_info_launch_uris_as_manager(
          G_DESKTOP_APP_INFO(info), &uris, context, G_SPAWN_SEARCH_PATH, reset_child_signals,
          nullptr, nullptr, nullptr, &error);
      g_object_unref(info);
      if (!ok) return fail(take_error(error, "the URL could not be opened"));
      return {};
    }
    if (info) g_object_unref(info);
    // No desktop entry handles the scheme: let GIO say why (or use another
    // kind of handler it knows).
    if (!g_app_info_launch_default_for_uri(url.c_str(), context, &error)) {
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
  // Carries the callback through the signal's untyped data pointer; allocated in show() and
  // deleted in on_response().
  struct Pending {
    std::function<void(std::optional<std::string>)> done;
  };

  // Builds a glob that matches either case, since filter patterns are case-sensitive: "mp3"
  // becomes "*.[mM][pP]3". Characters other than ASCII letters are copied unchanged.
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
    // The lookup asserts the main thread, one reason pick_file() queues this work. Without a
    // "main" window the chooser simply has no parent.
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
    // Returns at once; our reference keeps the chooser alive until on_response() drops it.
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
  }

  static void on_response(GtkNativeDialog* dialog, gint response, gpointer data) {
    auto* pending = static_cast<Pending*>(data);
    std::optional<std::string> path;
    // Any other response, or a choice without a local file name, leaves path empty, which the
    // callback receives as no selection.
    if (response == GTK_RESPONSE_ACCEPT) {
      if (char* file = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
        path = file;
        g_free(file);
      }
    }
    g_object_unref(dialog);
    // The callback is moved out first, so dialog and holder are already released when it runs and
    // it can start another pick.
    auto done = std::move(pending->done);
    delete pending;
    if (done) done(std::move(path));
  }

  GtkApp& app_;
};

}  // namespace

std::shared_ptr<Opener> make_opener() { return std::make_shared<GioOpener>(); }

std::shared_ptr<Dialogs> make_dialogs(GtkApp& app) { return std::make_shared<GtkDialogs>(app); }

}  // namespace talvo::framework::gtk
