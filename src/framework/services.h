#pragma once

// The native services of the plugins: the external opener, start at log-on
// and the file dialog.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "src/framework/result.h"

namespace talvo::framework {

// Opens a URL with the system's handler for its scheme.
class Opener {
 public:
  virtual ~Opener() = default;
  virtual Status open_url(const std::string& url) = 0;
};

// The start-at-log-on manager.
class Autostart {
 public:
  virtual ~Autostart() = default;
  virtual Result<bool> is_enabled() = 0;
  virtual Status enable() = 0;
  virtual Status disable() = 0;
};

struct FileFilter {
  std::string name;
  std::vector<std::string> extensions;  // without the dot: "png", "jpg"
};

struct FileDialogOptions {
  std::string title;
  std::vector<FileFilter> filters;
};

// Native dialogs. Callable from any thread; the dialog itself runs on the
// main thread.
class Dialogs {
 public:
  virtual ~Dialogs() = default;
  // Shows the open-file dialog; `done` gets the chosen file's path, or none
  // when the user cancelled. `done` runs on the main thread.
  virtual void pick_file(FileDialogOptions options,
                         std::function<void(std::optional<std::string>)> done) = 0;
  // For a blocking-pool job: shows the dialog and waits for its answer. Never
  // call it on the main thread.
  std::optional<std::string> pick_file_blocking(FileDialogOptions options);
};

}  // namespace talvo::framework
