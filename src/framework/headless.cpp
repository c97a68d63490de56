/*
 * Stands in for a desktop backend by keeping windows, menus, trays, dialogs and events as plain
 * in-memory state. Most operations follow one path: note a call made off the main thread, append a
 * line to the shared log, look up an injected failure by name, and only then change state. Work
 * for the main thread sits in a locked queue that runs only inside pump(), which wait_for() and
 * invoke() call in turn. start() has to come before anything that looks up a window, since it
 * creates them.
 */
#include "src/framework/headless.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

namespace talvo::framework {

namespace {

std::string size_text(LogicalSize s) { return fmt::format("{}x{}", s.width, s.height); }

}  // namespace

// ---- CallLog ----

void CallLog::record(std::string call) {
  std::lock_guard guard(lock_);
  calls_.push_back(std::move(call));
}

std::vector<std::string> CallLog::calls() const {
  std::lock_guard guard(lock_);
  // Returns a copy made under the lock, so the caller can walk it while other threads go on
  // recording.
  return calls_;
}

// Empties the recorded calls only; injected failures stay in force.
void CallLog::clear() {
  std::lock_guard guard(lock_);
  calls_.clear();
}

void CallLog::fail_call(std::string name, std::string message) {
  std::lock_guard guard(lock_);
  // Setting the same name again replaces the earlier message.
  failures_[std::move(name)] = std::move(message);
}

void CallLog::clear_failure(const std::string& name) {
  std::lock_guard guard(lock_);
  failures_.erase(name);
}

std::optional<std::string> CallLog::failure_for(const std::string& name) const {
  std::lock_guard guard(lock_);
  auto it = failures_.find(name);
  if (it == failures_.end()) return std::nullopt;
  return it->second;
}

// ---- Window ----

HeadlessWindow::HeadlessWindow(HeadlessApp& app, const WindowConfig& config)
    : app_(app),
      label_(config.label),
      visible_(config.visible),
      resizable_(config.resizable),
      on_top_(config.always_on_top),
      size_{config.width, config.height},
      min_size_{config.min_width.value_or(0), config.min_height.value_or(0)} {}

// Shared front half of the window operations. The failure is looked up by the name without its
// detail, so for label "main" the log gets "main.set_size 360x520" while a failure is keyed
// "main.set_size". The call is recorded before that lookup, so failed calls appear in the log too.
// Callers change their state only when this succeeds.
Status HeadlessWindow::call(const std::string& op, const std::string& detail) {
  app_.check_main(op.c_str());
  std::string name = label_ + "." + op;
  app_.log().record(detail.empty() ? name : name + " " + detail);
  if (auto failure = app_.log().failure_for(name)) return fail(*failure);
  return {};
}

Status HeadlessWindow::show() {
  auto s = call("show");
  if (s) visible_ = true;
  return s;
}

Status HeadlessWindow::hide() {
  auto s = call("hide");
  if (s) visible_ = false;
  return s;
}

Status HeadlessWindow::minimize() {
  auto s = call("minimize");
  if (s) minimized_ = true;
  return s;
}

Status HeadlessWindow::unminimize() {
  auto s = call("unminimize");
  if (s) minimized_ = false;
  return s;
}

Status HeadlessWindow::focus() {
  auto s = call("focus");
  if (s) focused_ = true;
  return s;
}

Status HeadlessWindow::set_size(LogicalSize size) {
  auto s = call("set_size", size_text(size));
  if (s) size_ = size;
  return s;
}

Status HeadlessWindow::set_min_size(LogicalSize size) {
  auto s = call("set_min_size", size_text(size));
  if (s) min_size_ = size;
  return s;
}

Status HeadlessWindow::set_resizable(bool resizable) {
  auto s = call("set_resizable", resizable ? "true" : "false");
  if (s) resizable_ = resizable;
  return s;
}

Status HeadlessWindow::set_always_on_top(bool on_top) {
  auto s = call("set_always_on_top", on_top ? "true" : "false");
  if (s) on_top_ = on_top;
  return s;
}

Result<std::optional<Monitor>> HeadlessWindow::current_monitor() {
  auto s = call("current_monitor");
  if (!s) return s.error();
  // With no monitor set this is a success holding an empty optional, which differs from an
  // injected failure.
  return monitor_;
}

Status HeadlessWindow::set_position(PhysicalPosition position) {
  auto s = call("set_position", fmt::format("{},{}", position.x, position.y));
  if (s) position_ = position;
  return s;
}

// Centres in physical pixels: the logical window size is multiplied by the monitor's scale first,
// and the monitor's origin is added last. On a 1920x1080 monitor at 0,0 with scale 2, a 360x520
// window covers 720x1040 and lands at 600,20. Without a monitor the call succeeds and the position
// stays as it was.
Status HeadlessWindow::center() {
  auto s = call("center");
  if (s && monitor_) {
    double scale = monitor_->scale;
    position_.x =
        monitor_->x + static_cast<std::int32_t>((monitor_->width - size_.width * scale) / 2);
    position_.y =
        monitor_->y + static_cast<std::int32_t>((monitor_->height - size_.height * scale) / 2);
  }
  return s;
}

// Only the log entry and an injected failure matter here; no window state changes.
Status HeadlessWindow::start_dragging() { return call("start_dragging"); }

// ---- Menu and tray ----

namespace {

// The lock covers the text and enabled fields, which may be read while another thread sets them.
// The id never changes after construction, so it is handed out by reference without locking.
class HeadlessMenuItem final : public MenuItem {
 public:
  HeadlessMenuItem(HeadlessApp& app, MenuItemSpec spec) : app_(app), spec_(std::move(spec)) {}
  const std::string& id() const override { return spec_.id; }
  std::string text() const override {
    std::lock_guard guard(lock_);
    return spec_.text;
  }
  bool enabled() const override {
    std::lock_guard guard(lock_);
    return spec_.enabled;
  }
  Status set_text(const std::string& text) override {
    app_.check_main("menu item set_text");
    std::string name = "item " + spec_.id + ".set_text";
    app_.log().record(name + " " + text);
    // An injected failure returns before the lock is taken, leaving the old text in place.
    if (auto f = app_.log().failure_for(name)) return fail(*f);
    std::lock_guard guard(lock_);
    spec_.text = text;
    return {};
  }
  Status set_enabled(bool enabled) override {
    app_.check_main("menu item set_enabled");
    std::string name = "item " + spec_.id + ".set_enabled";
    app_.log().record(name + (enabled ? " true" : " false"));
    if (auto f = app_.log().failure_for(name)) return fail(*f);
    std::lock_guard guard(lock_);
    spec_.enabled = enabled;
    return {};
  }

 private:
  HeadlessApp& app_;
  mutable std::mutex lock_;
  MenuItemSpec spec_;
};

// The entries are fixed at construction, so reading them needs no lock.
class HeadlessMenu final : public Menu {
 public:
  explicit HeadlessMenu(std::vector<MenuEntry> entries) : entries_(std::move(entries)) {}
  const std::vector<MenuEntry>& entries() const override { return entries_; }

 private:
  std::vector<MenuEntry> entries_;
};

class HeadlessTrayIcon final : public TrayIcon {
 public:
  HeadlessTrayIcon(HeadlessApp& app, std::string id, std::optional<std::string> tooltip)
      : app_(app), id_(std::move(id)), tooltip_(std::move(tooltip)) {}
  const std::string& id() const override { return id_; }
  Status set_tooltip(std::optional<std::string> tooltip) override {
    app_.check_main("tray set_tooltip");
    std::string name = "tray " + id_ + ".set_tooltip";
    // A removed tooltip is logged as "(none)", so the entry still has a detail after the name.
    app_.log().record(name + " " + tooltip.value_or("(none)"));
    if (auto f = app_.log().failure_for(name)) return fail(*f);
    std::lock_guard guard(lock_);
    tooltip_ = std::move(tooltip);
    return {};
  }
  std::optional<std::string> tooltip() const override {
    std::lock_guard guard(lock_);
    return tooltip_;
  }
  // Logs the icon's dimensions, such as "32x32", and does not keep the icon itself.
  Status set_icon(std::optional<Icon> icon) override {
    app_.check_main("tray set_icon");
    std::string name = "tray " + id_ + ".set_icon";
    app_.log().record(name + (icon ? fmt::format(" {}x{}", icon->width, icon->height) : " (none)"));
    if (auto f = app_.log().failure_for(name)) return fail(*f);
    return {};
  }

 private:
  HeadlessApp& app_;
  std::string id_;
  mutable std::mutex lock_;
  std::optional<std::string> tooltip_;
};

}  // namespace

// ---- Opener and dialogs ----

Status RecordingOpener::open_url(const std::string& url) {
  std::lock_guard guard(lock_);
  // Recorded before the failure check, so opened() also lists URLs whose opening was made to fail.
  opened_.push_back(url);
  if (failure_) return fail(*failure_);
  return {};
}

std::vector<std::string> RecordingOpener::opened() const {
  std::lock_guard guard(lock_);
  return opened_;
}

// The message applies to every later open_url() until it is replaced; nullopt makes opening
// succeed again.
void RecordingOpener::fail_with(std::optional<std::string> message) {
  std::lock_guard guard(lock_);
  failure_ = std::move(message);
}

void ScriptedDialogs::pick_file(FileDialogOptions options,
                                std::function<void(std::optional<std::string>)> done) {
  // The dialog is answered from the main queue, so `done` does not run inside pick_file() but at
  // the next pump. The answer is also chosen then, which means one pushed after this call but
  // before the pump still counts.
  app_.run_on_main([this, options = std::move(options), done = std::move(done)]() mutable {
    std::optional<std::string> answer;
    {
      // The lock ends with this block, before `done` runs, because `done` may itself open another
      // dialog or push an answer, and the mutex is not recursive.
      std::lock_guard guard(lock_);
      shown_.push_back(std::move(options));
      // An empty queue leaves `answer` unset, the same result as a scripted nullopt.
      if (!answers_.empty()) {
        answer = std::move(answers_.front());
        answers_.pop_front();
      }
    }
    app_.log().record("dialog.pick_file");
    done(std::move(answer));
  });
}

void ScriptedDialogs::push_answer(std::optional<std::string> path) {
  std::lock_guard guard(lock_);
  answers_.push_back(std::move(path));
}

std::vector<FileDialogOptions> ScriptedDialogs::shown() const {
  std::lock_guard guard(lock_);
  return shown_;
}

// ---- App ----

HeadlessApp::HeadlessApp(AppSpec spec, AppConfig config, Options options)
    : App(std::move(spec), std::move(config), options.args,
          std::make_unique<Runtime>(options.workers)),
      options_(std::move(options)),
      default_icon_(options_.default_icon) {
  opener_ = options_.opener ? options_.opener : std::make_shared<RecordingOpener>();
  autostart_ = options_.autostart;
  // Two pointers to one object: the program asks through dialogs_, while tests fill the answers
  // through the concrete type.
  scripted_dialogs_ = std::make_shared<ScriptedDialogs>(*this);
  dialogs_ = scripted_dialogs_;
}

// Called in the destructor body because the queue, log and maps still exist here; members are
// destroyed only after the body ends.
HeadlessApp::~HeadlessApp() { shutdown_runtime(); }

Status HeadlessApp::start() {
  if (started_) return fail("already started");
  // Set before setup runs, so a start whose setup failed cannot be repeated on the same app.
  started_ = true;
  for (const auto& w : config().windows) {
    // emplace keeps the first window when two records share a label.
    windows_.emplace(w.label, std::make_shared<HeadlessWindow>(*this, w));
  }
  // Windows already exist at this point, so the hook can look them up. If it fails,
  // setup_finished() is not called.
  if (spec().setup) {
    auto status = spec().setup(*this);
    if (!status) return status;
  }
  setup_finished();
  return {};
}

void HeadlessApp::run_on_main(std::function<void()> fn) {
  {
    std::lock_guard guard(queue_lock_);
    queue_.push_back(std::move(fn));
  }
  queue_cv_.notify_all();
}

// Runs tasks in the order they were queued until the queue is empty. Tasks queued by a running
// task are run and counted in the same call: one task that queues two more gives 3.
std::size_t HeadlessApp::pump() {
  std::size_t n = 0;
  for (;;) {
    std::function<void()> fn;
    {
      // Held only while taking the task out. Running it under the lock would deadlock as soon as
      // it called run_on_main(), exit() or exit_code().
      std::lock_guard guard(queue_lock_);
      if (queue_.empty()) return n;
      fn = std::move(queue_.front());
      queue_.pop_front();
    }
    fn();
    ++n;
  }
}

// Pumps and tests at least once, even with a zero time-out. `pred` runs without the queue lock, so
// it may call back into the app.
bool HeadlessApp::wait_for(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    pump();
    if (pred()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return pred();
    // Answers may arrive from other threads without queueing anything, so
    // look again at least every few milliseconds.
    std::unique_lock guard(queue_lock_);
    // Sleeps until a task is queued, but for 5 ms at most and not past the deadline. With 2 ms
    // left, the slice is 2 ms.
    auto slice =
        std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(5));
    queue_cv_.wait_until(guard, slice, [this] { return !queue_.empty(); });
  }
}

Result<std::filesystem::path> HeadlessApp::local_data_dir() const {
  // Failures can be injected here as well, but the call is not recorded in the log.
  if (auto f = log_.failure_for("local_data_dir")) return fail(*f);
  return options_.local_data_dir;
}

Result<std::filesystem::path> HeadlessApp::resource_dir() const {
  if (auto f = log_.failure_for("resource_dir")) return fail(*f);
  return options_.resource_dir;
}

std::shared_ptr<Window> HeadlessApp::window(std::string_view label) {
  return headless_window(label);
}

std::shared_ptr<HeadlessWindow> HeadlessApp::headless_window(std::string_view label) {
  // The map's transparent comparator allows a lookup by string_view without building a string.
  auto it = windows_.find(label);
  if (it == windows_.end()) return nullptr;
  return it->second;
}

Result<std::shared_ptr<MenuItem>> HeadlessApp::menu_item(MenuItemSpec spec) {
  check_main("menu_item");
  log_.record("menu_item " + spec.id);
  if (auto f = log_.failure_for("menu_item")) return fail(*f);
  return std::shared_ptr<MenuItem>(std::make_shared<HeadlessMenuItem>(*this, std::move(spec)));
}

Result<std::shared_ptr<Menu>> HeadlessApp::menu(std::vector<MenuEntry> entries) {
  check_main("menu");
  log_.record(fmt::format("menu {}", entries.size()));
  if (auto f = log_.failure_for("menu")) return fail(*f);
  return std::shared_ptr<Menu>(std::make_shared<HeadlessMenu>(std::move(entries)));
}

Result<std::shared_ptr<TrayIcon>> HeadlessApp::tray_icon(TrayIconSpec spec) {
  check_main("tray_icon");
  log_.record("tray_icon " + spec.id);
  if (auto f = log_.failure_for("tray_icon")) return fail(*f);
  auto icon = std::make_shared<HeadlessTrayIcon>(*this, spec.id, spec.tooltip);
  // Copied first because spec is moved into the entry below; the right side of an assignment is
  // evaluated before the left, so spec.id could already be empty as a key. Building a second tray
  // with the same id replaces the first entry.
  std::string id = spec.id;
  trays_[id] = TrayEntry{icon, std::move(spec)};
  return std::shared_ptr<TrayIcon>(icon);
}

// The pointer leads into the map's own entry, so a later tray_icon() with the same id changes what
// it shows.
const TrayIconSpec* HeadlessApp::tray_spec(std::string_view id) const {
  auto it = trays_.find(id);
  if (it == trays_.end()) return nullptr;
  return &it->second.spec;
}

std::shared_ptr<TrayIcon> HeadlessApp::tray_by_id(std::string_view id) {
  auto it = trays_.find(id);
  if (it == trays_.end()) return nullptr;
  return it->second.icon;
}

Status HeadlessApp::emit(std::string_view event, const nlohmann::ordered_json& payload) {
  std::string text;
  // dump() throws on text that is not valid UTF-8. That becomes an error, and neither list gets an
  // entry.
  try {
    text = payload.dump();  // what crosses to the page
  } catch (const std::exception& e) {
    return fail(e.what());
  }
  // Both lists grow under one lock, so the same index in each refers to the same event.
  std::lock_guard guard(events_lock_);
  events_.emplace_back(std::string(event), nlohmann::json(payload));
  event_texts_.emplace_back(std::string(event), std::move(text));
  return {};
}

void HeadlessApp::exit(int code) {
  std::lock_guard guard(queue_lock_);
  // The first exit code wins; later calls leave it alone.
  if (!exit_code_) exit_code_ = code;
}

std::optional<int> HeadlessApp::exit_code() const {
  std::lock_guard guard(queue_lock_);
  return exit_code_;
}

std::optional<Answer> HeadlessApp::invoke(const std::string& name, nlohmann::json args,
                                          std::chrono::milliseconds timeout) {
  // Shared with the reply callback, because an answer may arrive after the time-out, when this
  // function's locals are gone.
  auto slot = std::make_shared<std::pair<std::mutex, std::optional<Answer>>>();
  ReplyChannel reply([this, slot](Answer a) {
    {
      std::lock_guard guard(slot->first);
      slot->second = std::move(a);
    }
    // wake wait_for
    run_on_main([] {});
  });
  // The channel is moved, not copied. A copy kept here would hold its state alive, and a command
  // that dropped its invocation would then run into the time-out instead of giving its error
  // answer.
  handle_page_invoke(window("main").get(), Invocation{name, std::move(args), std::move(reply)});
  auto answered = [slot] {
    std::lock_guard guard(slot->first);
    return slot->second.has_value();
  };
  if (!wait_for(answered, timeout)) return std::nullopt;
  std::lock_guard guard(slot->first);
  return slot->second;
}

void HeadlessApp::second_instance(std::vector<std::string> args, std::string cwd) {
  deliver_second_start(std::move(args), std::move(cwd));
}

bool HeadlessApp::request_close(const std::string& label) {
  auto w = headless_window(label);
  if (!w) return false;
  // `w` shares ownership, so the window outlives the hook and the erase below. An unknown label
  // returns false, as an accepted close does.
  bool refused = dispatch_window_event(*w, WindowEvent::Kind::CloseRequested);
  if (!refused) windows_.erase(label);
  return refused;
}

void HeadlessApp::click_menu_item(const std::string& tray_id, const std::string& item_id) {
  auto it = trays_.find(tray_id);
  if (it == trays_.end() || !it->second.spec.on_menu) return;
  // The handler runs directly on the calling thread, not through the queue.
  it->second.spec.on_menu(*this, item_id);
}

void HeadlessApp::tray_event(const std::string& tray_id, const TrayIconEvent& event) {
  auto it = trays_.find(tray_id);
  if (it == trays_.end() || !it->second.spec.on_icon) return;
  it->second.spec.on_icon(*this, event);
}

std::vector<std::pair<std::string, nlohmann::json>> HeadlessApp::events() const {
  std::lock_guard guard(events_lock_);
  return events_;
}

std::vector<std::pair<std::string, std::string>> HeadlessApp::event_texts() const {
  std::lock_guard guard(events_lock_);
  return event_texts_;
}

RecordingOpener* HeadlessApp::recording_opener() {
  // Null when the options supplied an opener of another type.
  return dynamic_cast<RecordingOpener*>(opener_.get());
}

// Notes the operation and returns, so the caller carries on either way. The list shares the
// queue's lock.
void HeadlessApp::check_main(const char* op) {
  if (on_main_thread()) return;
  std::lock_guard guard(queue_lock_);
  off_main_.emplace_back(op);
}

std::vector<std::string> HeadlessApp::off_main_calls() const {
  std::lock_guard guard(queue_lock_);
  return off_main_;
}

}  // namespace talvo::framework
