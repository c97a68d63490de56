#pragma once

// The headless backend: an App without GTK that tests drive directly.
//
// The test thread is the main thread. Work handed to run_on_main() waits in
// a queue until the test pumps it (pump(), invoke(), wait_for()). Window,
// tray and menu calls are recorded in one ordered log (calls()) so tests can
// assert call sequences, e.g. "main.set_min_size 360x520", "main.show",
// "tray main.set_tooltip talvo", "item stop.set_enabled true". Any recorded
// operation can be made to fail with fail_call().

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "src/framework/app.h"

namespace talvo::framework {

class HeadlessApp;

// Shared recorder of one headless app.
class CallLog {
 public:
  void record(std::string call);
  std::vector<std::string> calls() const;
  void clear();
  // The next and every later call whose name (the text before the first
  // blank, e.g. "main.set_resizable" or "menu_item") matches fails with
  // `message`, until clear_failure.
  void fail_call(std::string name, std::string message);
  void clear_failure(const std::string& name);
  std::optional<std::string> failure_for(const std::string& name) const;

 private:
  mutable std::mutex lock_;
  std::vector<std::string> calls_;
  std::map<std::string, std::string> failures_;
};

class HeadlessWindow final : public Window {
 public:
  HeadlessWindow(HeadlessApp& app, const WindowConfig& config);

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
  bool is_visible() const override { return visible_; }

  // Test controls and state.
  void set_monitor(std::optional<Monitor> monitor) { monitor_ = monitor; }
  bool minimized() const { return minimized_; }
  bool focused() const { return focused_; }
  bool resizable() const { return resizable_; }
  bool always_on_top() const { return on_top_; }
  LogicalSize size() const { return size_; }
  LogicalSize min_size() const { return min_size_; }
  PhysicalPosition position() const { return position_; }

 private:
  Status call(const std::string& op, const std::string& detail = "");

  HeadlessApp& app_;
  std::string label_;
  bool visible_ = false;
  bool minimized_ = false;
  bool focused_ = false;
  bool resizable_ = true;
  bool on_top_ = false;
  LogicalSize size_;
  LogicalSize min_size_;
  PhysicalPosition position_;
  std::optional<Monitor> monitor_ = Monitor{0, 0, 1920, 1080, 1.0};
};

// Records the URLs it was asked to open; answers `result`.
class RecordingOpener final : public Opener {
 public:
  Status open_url(const std::string& url) override;
  std::vector<std::string> opened() const;
  void fail_with(std::optional<std::string> message);

 private:
  mutable std::mutex lock_;
  std::vector<std::string> opened_;
  std::optional<std::string> failure_;
};

// Answers file dialogs from a queue the test fills (empty queue: cancelled).
class ScriptedDialogs final : public Dialogs {
 public:
  explicit ScriptedDialogs(HeadlessApp& app) : app_(app) {}
  void pick_file(FileDialogOptions options,
                 std::function<void(std::optional<std::string>)> done) override;
  void push_answer(std::optional<std::string> path);
  std::vector<FileDialogOptions> shown() const;

 private:
  HeadlessApp& app_;
  mutable std::mutex lock_;
  std::deque<std::optional<std::string>> answers_;
  std::vector<FileDialogOptions> shown_;
};

class HeadlessApp final : public App {
 public:
  struct Options {
    std::filesystem::path local_data_dir;
    std::filesystem::path resource_dir;
    std::vector<std::string> args{"talvo"};
    // Default: a RecordingOpener.
    std::shared_ptr<Opener> opener;
    // Default: none (autostart() then fails) unless given.
    std::shared_ptr<Autostart> autostart;
    unsigned workers = 2;
    std::optional<Icon> default_icon;
  };

  HeadlessApp(AppSpec spec, AppConfig config, Options options);
  ~HeadlessApp() override;

  // The loop's ready event: creates the configured windows (hidden when their
  // record says so) and runs the setup hook once. Returns its result.
  Status start();

  // --- App ---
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

  // --- Driving ---
  // Runs what is queued for the main thread; returns how many ran.
  std::size_t pump();
  // Pumps until pred holds or the time is up; returns pred().
  bool wait_for(const std::function<bool()>& pred,
                std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // Invokes as the main window's page would and waits for the answer (none
  // if none came within the time-out).
  std::optional<Answer> invoke(const std::string& name,
                               nlohmann::json args = nlohmann::json::object(),
                               std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // Delivers a second start's command line, as the single-instance plugin
  // (before start() it is kept until setup has returned).
  void second_instance(std::vector<std::string> args, std::string cwd);
  // A close request on the window (its close button); returns true when the
  // hook refused it. An unrefused close removes the window.
  bool request_close(const std::string& label);
  // Tray interaction, as the platform would deliver it.
  void click_menu_item(const std::string& tray_id, const std::string& item_id);
  void tray_event(const std::string& tray_id, const TrayIconEvent& event);

  // What the tray icon was built with (handlers, menu, left-click setting).
  const TrayIconSpec* tray_spec(std::string_view id) const;

  // Every event sent, its payload as a JSON value ...
  std::vector<std::pair<std::string, nlohmann::json>> events() const;
  // ... and as the text the page receives, members in their order.
  std::vector<std::pair<std::string, std::string>> event_texts() const;
  CallLog& log() { return log_; }
  std::vector<std::string> calls() const { return log_.calls(); }
  std::shared_ptr<HeadlessWindow> headless_window(std::string_view label);
  RecordingOpener* recording_opener();
  ScriptedDialogs& scripted_dialogs() { return *scripted_dialogs_; }
  std::optional<int> exit_code() const;

  // Records a call made off the main thread (see assert_main_thread) instead
  // of aborting, so tests can assert there were none.
  void check_main(const char* op);
  std::vector<std::string> off_main_calls() const;

 private:
  Options options_;
  std::optional<Icon> default_icon_;
  CallLog log_;
  std::shared_ptr<ScriptedDialogs> scripted_dialogs_;
  mutable std::mutex queue_lock_;
  std::condition_variable queue_cv_;
  std::deque<std::function<void()>> queue_;
  std::map<std::string, std::shared_ptr<HeadlessWindow>, std::less<>> windows_;
  struct TrayEntry {
    std::shared_ptr<TrayIcon> icon;
    TrayIconSpec spec;
  };
  std::map<std::string, TrayEntry, std::less<>> trays_;
  mutable std::mutex events_lock_;
  std::vector<std::pair<std::string, nlohmann::json>> events_;
  std::vector<std::pair<std::string, std::string>> event_texts_;
  std::optional<int> exit_code_;
  std::vector<std::string> off_main_;
  bool started_ = false;
};

}  // namespace talvo::framework
