#pragma once

// The desktop application framework: the builder with its plugins and hooks,
// and the application handle every part of the program works with.
//
// Two backends implement App: the GTK/WebKitGTK one (framework/gtk/gtk_app.h)
// that the program runs, and the headless one (framework/headless.h) that
// tests drive. Code above the framework sees only this header.
//
// Threads: the main thread runs the event loop, the hooks, the invoke
// handler, window and tray calls and their callbacks. run_on_main() hands
// work to it from any thread. The runtime (runtime()) runs tasks.

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <typeindex>
#include <vector>

#include "src/framework/config.h"
#include "src/framework/invocation.h"
#include "src/framework/result.h"
#include "src/framework/runtime.h"
#include "src/framework/services.h"
#include "src/framework/tray.h"
#include "src/framework/window.h"

namespace talvo::framework {

class App;

using SetupHook = std::function<Status(App&)>;
using WindowEventHook = std::function<void(Window&, WindowEvent&)>;
// Returns whether the name is one of the program's commands. When it returns
// false it must leave the invocation untouched; the framework then refuses
// the call with "Command <name> not found".
using InvokeHandler = std::function<bool(App&, Invocation&)>;
using SecondInstanceHandler =
    std::function<void(App&, std::vector<std::string> args, std::string cwd)>;

// What the builder collected: plugins in registration order and the hooks.
struct AppSpec {
  struct SingleInstance {
    SecondInstanceHandler on_second_instance;
  };
  struct Autostart {
    std::vector<std::string> launch_args;
    std::string name;
  };
  std::vector<std::string> plugin_order;  // "single-instance", "dialogs", ...
  std::optional<SingleInstance> single_instance;
  bool dialogs = false;
  bool opener = false;
  std::optional<Autostart> autostart;
  SetupHook setup;
  WindowEventHook on_window_event;
  InvokeHandler invoke_handler;
};

class AppBuilder {
 public:
  // Plugins. A second start of the program hands its arguments and working
  // folder to the running one (the callback runs there, on the main thread)
  // and ends with exit code 0.
  AppBuilder& plugin_single_instance(SecondInstanceHandler on_second_instance);
  AppBuilder& plugin_dialogs();
  AppBuilder& plugin_opener();
  AppBuilder& plugin_autostart(std::vector<std::string> launch_args, std::string name);

  // Hooks. setup runs once on the main thread when the loop is ready and the
  // configured windows exist; an error from it ends the program.
  AppBuilder& setup(SetupHook hook);
  AppBuilder& on_window_event(WindowEventHook hook);
  AppBuilder& invoke_handler(InvokeHandler handler);

  const AppSpec& spec() const { return spec_; }
  AppSpec take() { return std::move(spec_); }

 private:
  AppSpec spec_;
};

class App {
 public:
  virtual ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  const AppConfig& config() const { return config_; }
  const AppSpec& spec() const { return spec_; }
  // The program's command line, the program path first.
  const std::vector<std::string>& args() const { return args_; }
  Runtime& runtime() { return *runtime_; }

  // --- Managed state: one value per type, looked up from any thread. ---
  // Returns false (and keeps the first) when a value of T is already there.
  template <class T>
  bool manage(std::shared_ptr<T> value) {
    std::lock_guard guard(state_lock_);
    return state_.emplace(std::type_index(typeid(T)), std::shared_ptr<void>(std::move(value)))
        .second;
  }
  template <class T>
  std::shared_ptr<T> state() const {
    std::lock_guard guard(state_lock_);
    auto it = state_.find(std::type_index(typeid(T)));
    if (it == state_.end()) return nullptr;
    return std::static_pointer_cast<T>(it->second);
  }

  // --- Main thread. ---
  bool on_main_thread() const { return std::this_thread::get_id() == main_thread_; }
  // Runs fn on the main thread, after whatever is queued there; from the main
  // thread itself it is queued too, never run inline.
  virtual void run_on_main(std::function<void()> fn) = 0;
  // Awaitable form for tasks: runs fn on the main thread and resumes the task
  // on the runtime with its result. The main thread never waits for a task.
  // (With g++ 12 pass a named function object; see Runtime::blocking.)
  template <class F>
  auto on_main(F fn);

  // --- Folders. ---
  // The user's local application data folder joined with the identifier.
  virtual Result<std::filesystem::path> local_data_dir() const = 0;
  // The folder that holds the running program.
  virtual Result<std::filesystem::path> resource_dir() const = 0;

  // --- Windows, by label. None when there is no such window. ---
  virtual std::shared_ptr<Window> window(std::string_view label) = 0;

  // --- Tray. ---
  virtual Result<std::shared_ptr<MenuItem>> menu_item(MenuItemSpec spec) = 0;
  virtual Result<std::shared_ptr<Menu>> menu(std::vector<MenuEntry> entries) = 0;
  virtual Result<std::shared_ptr<TrayIcon>> tray_icon(TrayIconSpec spec) = 0;
  virtual std::shared_ptr<TrayIcon> tray_by_id(std::string_view id) = 0;
  // The default window icon of the configuration, when there is one.
  virtual std::optional<Icon> default_window_icon() const = 0;

  // --- Events: to every web view. Callable from any thread. The payload
  // crosses as JSON data, never as script text. ---
  // Objects keep the order of their members as written (a record built as
  // an ordered_json its own; a nlohmann::json value by name).
  virtual Status emit(std::string_view event, const nlohmann::ordered_json& payload) = 0;

  // --- Plugin services. Error when the plugin was not registered. ---
  Result<Opener*> opener();
  Result<Autostart*> autostart();
  Result<Dialogs*> dialogs();

  // Asks the event loop to end; the process then exits with `code`.
  // Callable from any thread.
  virtual void exit(int code) = 0;

  // Called by backends for every invoke that arrives from a page of ours:
  // built-in "plugin:" commands are checked against the permissions, the
  // rest go to the invoke handler. Always on the main thread.
  void handle_page_invoke(Window* from, Invocation invocation);

 protected:
  App(AppSpec spec, AppConfig config, std::vector<std::string> args,
      std::unique_ptr<Runtime> runtime);

  // Backends supply the plugins' services.
  std::shared_ptr<Opener> opener_;
  std::shared_ptr<Autostart> autostart_;
  std::shared_ptr<Dialogs> dialogs_;

  // Stops the runtime's workers and waits for them; backends call it first in
  // their destructor, while what tasks may touch still exists.
  //
  // The workers stop while the runtime is still reachable, so that a task
  // resuming meanwhile finds runtime() intact, not half destroyed.
  void shutdown_runtime() {
    if (runtime_) runtime_->stop();
    runtime_.reset();
  }

  // Runs the window-event hook; true when the close was refused.
  bool dispatch_window_event(Window& window, WindowEvent::Kind kind);

  // A second start's command line, from the single-instance plugin (main
  // thread). It goes to the plugin's callback once the setup hook has
  // returned; one that arrives earlier is kept until then, since no event is
  // handled before setup is done and the window it would show may not even
  // exist yet.
  void deliver_second_start(std::vector<std::string> args, std::string cwd);
  // Backends call this on the main thread when the setup hook has returned
  // success: the second starts kept meanwhile are acted on, in order.
  void setup_finished();

 private:
  void handle_builtin(Window* from, Invocation& invocation);

  AppSpec spec_;
  AppConfig config_;
  std::vector<std::string> args_;
  std::unique_ptr<Runtime> runtime_;
  std::thread::id main_thread_;
  mutable std::mutex state_lock_;
  std::map<std::type_index, std::shared_ptr<void>> state_;
  std::mutex listen_lock_;
  std::uint64_t next_listener_ = 1;
  // Main thread only.
  bool setup_done_ = false;
  std::vector<std::pair<std::vector<std::string>, std::string>> early_starts_;
};

// Debug builds abort when a window or tray call comes from another thread.
void assert_main_thread(const App& app, const char* operation);

template <class F>
auto App::on_main(F fn) {
  using R = std::invoke_result_t<F>;
  auto initiate = [this, fn = std::move(fn)](auto handler) mutable {
    auto work = asio::make_work_guard(runtime().context());
    using H = decltype(handler);
    auto shared = std::make_shared<H>(std::move(handler));
    auto fn_shared = std::make_shared<F>(std::move(fn));
    run_on_main([shared, fn_shared, work]() mutable {
      std::exception_ptr failure;
      if constexpr (std::is_void_v<R>) {
        try {
          (*fn_shared)();
        } catch (...) {
          failure = std::current_exception();
        }
        asio::post(work.get_executor(), [shared, failure]() mutable { (*shared)(failure); });
      } else {
        std::optional<R> result;
        try {
          result.emplace((*fn_shared)());
        } catch (...) {
          failure = std::current_exception();
        }
        asio::post(work.get_executor(), [shared, failure, result = std::move(result)]() mutable {
          (*shared)(failure, result ? std::move(*result) : R{});
        });
      }
    });
  };
  if constexpr (std::is_void_v<R>) {
    return asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr)>(
        std::move(initiate), asio::use_awaitable);
  } else {
    return asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr, R)>(
        std::move(initiate), asio::use_awaitable);
  }
}

}  // namespace talvo::framework
