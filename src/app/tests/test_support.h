#pragma once

#include <unistd.h>

#include <filesystem>
#include <string>

namespace talvo::app::testing {

// A fresh folder under the system temp folder, removed at the end.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() /
                        ("talvo-app-test-" + std::to_string(getpid()) + "-XXXXXX"))
                           .string();
    path_ = mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace talvo::app::testing
