#pragma once

// A fresh folder of the test's own under the system temp folder (private,
// as mkdtemp makes it), removed with all it holds at the end.

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace talvo::platform::testing {

class TempDir {
 public:
  // `tag` starts the folder's name, so that what a failed run leaves
  // behind says which tests left it.
  explicit TempDir(std::string_view tag = "talvo-test") {
    std::string tmpl = (std::filesystem::temp_directory_path() /
                        (std::string(tag) + "-" + std::to_string(getpid()) + "-XXXXXX"))
                           .string();
    if (mkdtemp(tmpl.data()) == nullptr) std::abort();
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace talvo::platform::testing
