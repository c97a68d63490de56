/*
 * Holds what the backends share: the builder that collects plugins and hooks into an AppSpec, and
 * App's access to services, call dispatch and start-up order. A page's call enters at
 * handle_page_invoke, where the "plugin:" prefix sends it to the built-in commands and their
 * permission check, and any other name goes to the program's handler. Second starts that arrive
 * before setup is done wait in a list that setup_finished replays.
 */
#include "src/framework/app.h"

#include <cstdio>
#include <cstdlib>
#include <future>

namespace talvo::framework {

AppBuilder& AppBuilder::plugin_single_instance(SecondInstanceHandler on_second_instance) {
  spec_.single_instance = AppSpec::SingleInstance{std::move(on_second_instance)};
  spec_.plugin_order.push_back("single-instance");
  return *this;
}

AppBuilder& AppBuilder::plugin_dialogs() {
  spec_.dialogs = true;
  spec_.plugin_order.push_back("dialogs");
  return *this;
}

AppBuilder& AppBuilder::plugin_opener() {
  spec_.opener = true;
  spec_.plugin_order.push_back("opener");
  return *this;
}

AppBuilder& AppBuilder::plugin_autostart(std::vector<std::string> launch_args, std::string name) {
  spec_.autostart = AppSpec::Autostart{std::move(launch_args), std::move(name)};
  spec_.plugin_order.push_back("autostart");
  return *this;
}

AppBuilder& AppBuilder::setup(SetupHook hook) {
  spec_.setup = std::move(hook);
  return *this;
}

AppBuilder& AppBuilder::on_window_event(WindowEventHook hook) {
  spec_.on_window_event = std::move(hook);
  return *this;
}

AppBuilder& AppBuilder::invoke_handler(InvokeHandler handler) {
  spec_.invoke_handler = std::move(handler);
  return *this;
}

// The constructing thread is recorded as the main thread, so App must be built on the thread that
// will run the event loop.
App::App(AppSpec spec, AppConfig config, std::vector<std::string> args,
         std::unique_ptr<Runtime> runtime)
    : spec_(std::move(spec)),
      config_(std::move(config)),
      args_(std::move(args)),
      runtime_(std::move(runtime)),
      main_thread_(std::this_thread::get_id()) {}

App::~App() = default;

Result<Opener*> App::opener() {
  // Needs both the registration in the spec and a service supplied by the backend; without either
  // the caller gets the same error. The pointer is borrowed, and App keeps a share in the object.
  if (!spec_.opener || !opener_) return fail("the opener plugin is not registered");
  return opener_.get();
}

Result<Autostart*> App::autostart() {
  if (!spec_.autostart || !autostart_) return fail("the autostart plugin is not registered");
  return autostart_.get();
}

Result<Dialogs*> App::dialogs() {
  if (!spec_.dialogs || !dialogs_) return fail("the dialog plugin is not registered");
  return dialogs_.get();
}

bool App::dispatch_window_event(Window& window, WindowEvent::Kind kind) {
  WindowEvent event(kind);
  if (spec_.on_window_event) spec_.on_window_event(window, event);
  return event.close_prevented();
}

void App::deliver_second_start(std::vector<std::string> args, std::string cwd) {
  assert_main_thread(*this, "second start");
  if (!setup_done_) {
    early_starts_.emplace_back(std::move(args), std::move(cwd));
    return;
  }
  // Without the plugin or its callback the second start is dropped silently.
  if (spec_.single_instance && spec_.single_instance->on_second_instance) {
    spec_.single_instance->on_second_instance(*this, std::move(args), std::move(cwd));
  }
}

void App::setup_finished() {
  assert_main_thread(*this, "setup finished");
  // Must be set before the replay, or deliver_second_start would put each start back into the
  // list. The list is moved out first so that the loop walks over a vector nothing else changes.
  setup_done_ = true;
  auto early = std::move(early_starts_);
  early_starts_.clear();
  for (auto& [args, cwd] : early) deliver_second_start(std::move(args), std::move(cwd));
}

void App::handle_page_invoke(Window* from, Invocation invocation) {
  assert_main_thread(*this, "invoke");
  if (invocation.name.rfind("plugin:", 0) == 0) {
    handle_builtin(from, invocation);
    return;
  }
  bool handled = spec_.invoke_handler && spec_.invoke_handler(*this, invocation);
  // A handler that returned true may answer later, so a missing answer alone is no reason to
  // reject. The answered() test keeps a call from being answered twice.
  if (!handled && !invocation.reply.answered()) {
    invocation.reply.reject("Command " + invocation.name + " not found");
  }
}

void App::handle_builtin(Window* from, Invocation& inv) {
  const auto& allowed = config_.permissions.allowed_builtins;
  bool permitted = false;
  // Names are compared whole, with no patterns, and an empty list permits no built-in command.
  for (const auto& a : allowed) permitted = permitted || a == inv.name;
  if (!permitted) {
    inv.reply.reject(inv.name + " not allowed");
    return;
  }
  const nlohmann::json& args = inv.args;
  auto text_arg = [&](const char* key) -> std::optional<std::string> {
    if (!args.is_object()) return std::nullopt;
    auto it = args.find(key);
    if (it == args.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  if (inv.name == "plugin:event|listen") {
    if (!text_arg("event")) {
      inv.reply.reject("invalid args `event` for command `plugin:event|listen`");
      return;
    }
    std::uint64_t id;
    {
      std::lock_guard guard(listen_lock_);
      // Ids start at 1 and are not used again. No subscription is stored under them, which is why
      // unlisten below has nothing to remove.
      id = next_listener_++;
    }
    inv.reply.resolve(id);
    return;
  }
  if (inv.name == "plugin:event|unlisten") {
    inv.reply.resolve(nullptr);
    return;
  }
  // Window commands act on the page's own window only.
  if (from == nullptr) {
    inv.reply.reject("no window for " + inv.name);
    return;
  }
  // A label that is missing or not a string means the calling window; one that names another
  // window is refused.
  if (auto label = text_arg("label"); label && *label != from->label()) {
    inv.reply.reject(inv.name + " not allowed for window " + *label);
    return;
  }
  if (inv.name == "plugin:window|minimize") {
    inv.reply.answer(status_answer(from->minimize()));
  } else if (inv.name == "plugin:window|hide") {
    inv.reply.answer(status_answer(from->hide()));
  } else if (inv.name == "plugin:window|start_dragging") {
    inv.reply.answer(status_answer(from->start_dragging()));
  } else {
    // A name can be on the permission list and still have no branch here, so it is refused as
    // well.
    inv.reply.reject(inv.name + " not allowed");
  }
}

void assert_main_thread(const App& app, const char* operation) {
#ifndef NDEBUG
  if (!app.on_main_thread()) {
    std::fprintf(stderr, "talvo: %s called off the main thread\n", operation);
    std::abort();
  }
#else
  (void)app;
  (void)operation;
#endif
}

std::optional<std::string> Dialogs::pick_file_blocking(FileDialogOptions options) {
  // Shared because std::function needs a callable that can be copied and std::promise can only be
  // moved. The callback must run exactly once, since a second set_value throws.
  auto promise = std::make_shared<std::promise<std::optional<std::string>>>();
  auto future = promise->get_future();
  pick_file(std::move(options),
            [promise](std::optional<std::string> path) { promise->set_value(std::move(path)); });
  // Blocks until the callback has run, so this must not be called on the thread that has to
  // deliver the callback: it would wait forever.
  return future.get();
}

}  // namespace talvo::framework
