// The test automation socket: compiled only into the test variant of the
// program (TALVO_AUTOMATION), and only listening when TALVO_AUTOMATION_SOCKET
// names a path. One JSON request line per connection, one JSON reply line:
// {"ok":true,"value":...} or {"ok":false,"error":"..."}.
//
// Requests ("op"): window {label}; eval {body} (runs a function body in the
// main window's page and answers its JSON value); emit {event, payload};
// invoke {cmd, args} (as the main window's page would); screenshot {path};
// tray; tray.click {tray, item}; tray.icon {tray, kind, button, state};
// dialog.pick {path} (the answer of the next file dialog, null for a
// cancelled one; the dialog is then not shown); dialog.asked (the options of
// the last scripted dialog, or null); close {label}; exit {code}.

#include "src/framework/gtk/gtk_internal.h"

#ifdef TALVO_AUTOMATION

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>

namespace talvo::framework::gtk {

namespace {

using nlohmann::json;

// One connection, allocated by on_accept and owned by whichever callback will end it. It is freed
// in finish, or in on_client when the peer leaves before sending a full line.
struct Client {
  GtkApp* app;
  int fd;
  std::string buffer;
  guint watch = 0;
};

// The scripted file dialog. Both the socket and the dialogs run on the GTK
// main thread, so these need no lock.
struct ScriptedPick {
  // Kept apart from the answer because an empty answer is itself meaningful: queued with no path
  // plays a cancelled dialog.
  bool queued = false;
  std::optional<std::string> answer;
  json asked;  // the options of the last scripted dialog, or null
};
ScriptedPick& scripted_pick() {
  static ScriptedPick pick;
  return pick;
}

// Sends the reply, closes the connection and frees the client, so it must run exactly once per
// client, and the client must not be touched afterwards. Compact output contains no raw line
// break, which lets the final one mark the end of the reply. Invalid UTF-8 is replaced, as dump
// would otherwise throw.
void finish(Client* c, const json& reply) {
  std::string line = reply.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
  const char* p = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    // A send may take only part of the text, hence the loop. MSG_NOSIGNAL turns a vanished peer
    // into an error instead of a SIGPIPE that would end the program.
    ssize_t n = send(c->fd, p, left, MSG_NOSIGNAL);
    if (n <= 0) break;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  close(c->fd);
  delete c;
}

json ok(json value) { return {{"ok", true}, {"value", std::move(value)}}; }
json error(const std::string& text) { return {{"ok", false}, {"error", text}}; }

json window_state(GtkWebWindow& w) {
  int x = 0, y = 0, width = 0, height = 0;
  gtk_window_get_position(w.gtk_window(), &x, &y);
  gtk_window_get_size(w.gtk_window(), &width, &height);
  // The address is null until something is loaded, and a JSON string cannot be built from a null
  // pointer.
  const char* uri = webkit_web_view_get_uri(w.view());
  return {{"visible", w.is_visible()},
          {"x", x},
          {"y", y},
          {"width", width},
          {"height", height},
          {"decorated", static_cast<bool>(gtk_window_get_decorated(w.gtk_window()))},
          {"keepAbove", w.always_on_top()},
          {"resizable", w.resizable()},
          {"minWidth", w.min_size().width},
          {"minHeight", w.min_size().height},
          {"uri", uri ? uri : ""},
          {"loading", static_cast<bool>(webkit_web_view_is_loading(w.view()))}};
}

// Second half of the eval request: runs on the main loop when the script has settled, and replies
// to the client that handle passed along.
void eval_done(GObject* source, GAsyncResult* result, gpointer data) {
  auto* c = static_cast<Client*>(data);
  GError* err = nullptr;
  JSCValue* value =
      webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &err);
  if (value == nullptr) {
    finish(c, error(err ? err->message : "eval failed"));
    if (err) g_error_free(err);
    return;
  }
  // The reply's value stays null when the script returns undefined or something that has no JSON
  // form.
  json out = nullptr;
  if (!jsc_value_is_undefined(value)) {
    char* text = jsc_value_to_json(value, 0);
    if (text) {
      try {
        out = json::parse(text);
      } catch (const std::exception&) {
      }
      g_free(text);
    }
  }
  g_object_unref(value);
  finish(c, ok(out));
}

// Second half of the screenshot request. The pair carries the client and the target path across
// the asynchronous call; finish frees the client, and the pair itself is deleted at the end on
// both branches.
void snapshot_done(GObject* source, GAsyncResult* result, gpointer data) {
  auto* pair = static_cast<std::pair<Client*, std::string>*>(data);
  GError* err = nullptr;
  cairo_surface_t* surface =
      webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &err);
  if (surface == nullptr) {
    finish(pair->first, error(err ? err->message : "snapshot failed"));
    if (err) g_error_free(err);
  } else {
    // The window is transparent; put it on black as an empty screen would.
    int w = cairo_image_surface_get_width(surface);
    int h = cairo_image_surface_get_height(surface);
    cairo_surface_t* flat = cairo_image_surface_create(CAIRO_FORMAT_RGB24, w, h);
    cairo_t* cr = cairo_create(flat);
    cairo_set_source_rgb(cr, 0, 0, 0);
    cairo_paint(cr);
    // Painting over black blends by alpha: white at half opacity comes out as mid grey.
    cairo_set_source_surface(cr, surface, 0, 0);
    cairo_paint(cr);
    cairo_destroy(cr);
    auto status = cairo_surface_write_to_png(flat, pair->second.c_str());
    cairo_surface_destroy(flat);
    cairo_surface_destroy(surface);
    finish(pair->first, status == CAIRO_STATUS_SUCCESS ? ok(nullptr) : error("cannot write png"));
  }
  delete pair;
}

// Missing or unknown words fall back to a left click with the button up, so a request with none of
// these fields is a plain click.
TrayIconEvent icon_event(const json& req) {
  TrayIconEvent e;
  std::string kind = req.value("kind", "click");
  std::string button = req.value("button", "left");
  std::string state = req.value("state", "up");
  e.kind = kind == "double"  ? TrayIconEvent::Kind::DoubleClick
           : kind == "enter" ? TrayIconEvent::Kind::Enter
           : kind == "move"  ? TrayIconEvent::Kind::Move
           : kind == "leave" ? TrayIconEvent::Kind::Leave
                             : TrayIconEvent::Kind::Click;
  e.button = button == "right"    ? MouseButton::Right
             : button == "middle" ? MouseButton::Middle
                                  : MouseButton::Left;
  e.state = state == "down" ? ButtonState::Down : ButtonState::Up;
  return e;
}

// Runs one request. Each path must lead to a single finish, either here or later from a callback
// that was given the client; after that call the client is gone, which is why the branches return
// at once.
void handle(Client* c, const json& req) {
  GtkApp& app = *c->app;
  std::string op = req.value("op", "");
  // Despite its name this is the window the request's label asks for, "main" being just the
  // default. It may be null, which matters only to the operations that use a window.
  auto main = app.gtk_window(req.value("label", "main"));
  if (op == "window") {
    if (!main) return finish(c, error("no such window"));
    return finish(c, ok(window_state(*main)));
  }
  if (op == "eval") {
    if (!main) return finish(c, error("no such window"));
    std::string body = req.value("body", "");
    // Returns before the script has run, so ownership of the client passes to eval_done. The
    // length -1 means the body ends at its NUL.
    webkit_web_view_call_async_javascript_function(main->view(), body.c_str(), -1, nullptr, nullptr,
                                                   nullptr, nullptr, eval_done, c);
    return;
  }
  if (op == "emit") {
    auto s = app.emit(req.value("event", ""), req.value("payload", json()));
    return finish(c, s ? ok(nullptr) : error(s.error().message));
  }
  if (op == "invoke") {
    // The answer may come after handle has returned. The connection stays open until this callback
    // runs, and the callback may run only once because finish frees the client.
    ReplyChannel reply([c](Answer a) {
      json out = a.ok() ? ok(a.value()) : error(a.error().message);
      finish(c, out);
    });
    app.page_invoke(main.get(), Invocation{req.value("cmd", ""), req.value("args", json::object()),
                                           std::move(reply)});
    return;
  }
  if (op == "screenshot") {
    if (!main) return finish(c, error("no such window"));
    auto* pair = new std::pair<Client*, std::string>(c, req.value("path", "shot.png"));
    webkit_web_view_get_snapshot(main->view(), WEBKIT_SNAPSHOT_REGION_VISIBLE,
                                 WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr, snapshot_done, pair);
    return;
  }
  if (op == "tray") {
    json trays = json::array();
    for (const auto& m : app.tray_models()) {
      json items = json::array();
      if (m->spec.menu) {
        for (const auto& e : m->spec.menu->entries()) {
          // An entry that holds no menu item is reported as a separator. A tray without a menu
          // gets an empty list.
          if (const auto* item = std::get_if<std::shared_ptr<MenuItem>>(&e)) {
            items.push_back({{"id", (*item)->id()},
                             {"text", (*item)->text()},
                             {"enabled", (*item)->enabled()}});
          } else {
            items.push_back({{"separator", true}});
          }
        }
      }
      auto tip = m->icon->tooltip();
      trays.push_back({{"id", m->icon->id()},
                       {"tooltip", tip ? json(*tip) : json()},
                       {"menuOnLeftClick", m->spec.menu_on_left_click},
                       {"items", items}});
    }
    return finish(c, ok(trays));
  }
  if (op == "tray.click" || op == "tray.icon") {
    for (const auto& m : app.tray_models()) {
      if (m->icon->id() != req.value("tray", "main")) continue;
      // The item's id goes to the handler without being looked up in the menu. A tray that has no
      // handler still answers ok.
      if (op == "tray.click" && m->spec.on_menu) m->spec.on_menu(app, req.value("item", ""));
      if (op == "tray.icon" && m->spec.on_icon) m->spec.on_icon(app, icon_event(req));
      return finish(c, ok(nullptr));
    }
    return finish(c, error("no such tray icon"));
  }
  if (op == "dialog.pick") {
    auto& pick = scripted_pick();
    // A missing path counts as null, so a bare dialog.pick queues a cancelled dialog.
    const json path = req.value("path", json());
    if (!path.is_null() && !path.is_string()) return finish(c, error("path must be text or null"));
    // There is one slot, not a list: a second pick made before a dialog opens replaces the first.
    pick.queued = true;
    pick.answer =
        path.is_string() ? std::optional<std::string>(path.get<std::string>()) : std::nullopt;
    return finish(c, ok(nullptr));
  }
  if (op == "dialog.asked") return finish(c, ok(scripted_pick().asked));
  if (op == "close") {
    if (!main) return finish(c, error("no such window"));
    // Asks the window's handlers first, as a user's close would, and drops the window only if none
    // refused. The reply's value is true when the close was refused.
    bool refused = app.window_event(*main, WindowEvent::Kind::CloseRequested);
    if (!refused) app.forget_window(main->label());
    return finish(c, ok(refused));
  }
  if (op == "exit") {
    // The reply goes out after this call, so the client hears back only if exit returns.
    app.exit(req.value("code", 0));
    return finish(c, ok(nullptr));
  }
  finish(c, error("unknown op"));
}

// Collects input until a full line has arrived, since a request can be split over several reads:
// {"op":"tr and then ay"} with its line break. Text after the first line break is ignored.
gboolean on_client(gint fd, GIOCondition, gpointer data) {
  auto* c = static_cast<Client*>(data);
  char buf[4096];
  ssize_t n = read(fd, buf, sizeof buf);
  if (n > 0) {
    c->buffer.append(buf, static_cast<std::size_t>(n));
    auto nl = c->buffer.find('\n');
    if (nl == std::string::npos) return G_SOURCE_CONTINUE;
    json req;
    try {
      req = json::parse(c->buffer.substr(0, nl));
    } catch (const std::exception& e) {
      finish(c, error(std::string("bad request: ") + e.what()));
      return G_SOURCE_REMOVE;
    }
    handle(c, req);
    // The watch ends here even when the reply is still pending, so it never polls a descriptor
    // that finish has closed.
    return G_SOURCE_REMOVE;
  }
  // The peer closed or the read failed before a whole line came, so there is nobody to answer.
  close(c->fd);
  delete c;
  return G_SOURCE_REMOVE;
}

gboolean on_accept(gint fd, GIOCondition, gpointer data) {
  auto* app = static_cast<GtkApp*>(data);
  // The accepted socket does not inherit the listener's non-blocking mode on Linux, so sends in
  // finish wait for room instead of failing when the buffer is full.
  int client = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
  if (client < 0) return G_SOURCE_CONTINUE;
  ucred cred{};
  socklen_t len = sizeof cred;
  // The kernel reports the peer's user id; a connection from another user, root included, is
  // closed without a reply.
  if (getsockopt(client, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != getuid()) {
    close(client);
    return G_SOURCE_CONTINUE;
  }
  auto* c = new Client{app, client, {}};
  g_unix_fd_add(client, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP), on_client, c);
  return G_SOURCE_CONTINUE;
}

}  // namespace

// Called in place of showing a file dialog. True means the dialog is settled, with an empty answer
// for a cancelled one; false leaves the answer untouched. Each queued pick serves one dialog, and
// the options are recorded for dialog.asked.
bool take_scripted_pick(const FileDialogOptions& options, std::optional<std::string>& answer) {
  auto& pick = scripted_pick();
  if (!pick.queued) return false;
  json filters = json::array();
  for (const auto& f : options.filters)
    filters.push_back({{"name", f.name}, {"extensions", f.extensions}});
  pick.asked = {{"title", options.title}, {"filters", filters}};
  pick.queued = false;
  answer = std::move(pick.answer);
  // Moving from an optional leaves it engaged, so it is emptied explicitly.
  pick.answer.reset();
  return true;
}

// Opens the listening socket when the environment names one. A failure is silent: the program runs
// on without automation.
void start_automation(GtkApp& app) {
  const char* path = std::getenv("TALVO_AUTOMATION_SOCKET");
  if (path == nullptr || *path == '\0') return;
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (fd < 0 || std::strlen(path) >= sizeof addr.sun_path) return;
  std::strcpy(addr.sun_path, path);
  // A socket file left by an earlier run would make bind fail.
  unlink(path);
  // The mask applies while bind creates the file, so group and others never get access to it. It
  // is process-wide, hence restored straight after.
  mode_t old = umask(0077);
  bool bound = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  umask(old);
  if (!bound || listen(fd, 16) != 0) {
    close(fd);
    return;
  }
  // The watch keeps a plain pointer to the app, which must therefore outlive the main loop's use
  // of it.
  g_unix_fd_add(fd, G_IO_IN, on_accept, &app);
}

}  // namespace talvo::framework::gtk

#else

namespace talvo::framework::gtk {
void start_automation(GtkApp&) {}
// False tells the caller to show the real dialog.
bool take_scripted_pick(const FileDialogOptions&, std::optional<std::string>&) { return false; }
}  // namespace talvo::framework::gtk

#endif
