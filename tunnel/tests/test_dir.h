/*
 * Gives tests a private scratch folder and whole-file read and write helpers that move the bytes
 * unchanged.
 */
#pragma once

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace tunnel::testing {

// A temporary folder named after the test and the process, removed at the end.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() /
                        ("talvo-tunnel-" + std::to_string(getpid()) + "-XXXXXX"))
                           .string();
    // mkdtemp fills in the X's inside the buffer it is given, so it needs the writable tmpl.
    path_ = mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    // The owner's rights come back first, so remove_all can empty a folder that a test had locked;
    // filesystem errors land in ec.
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, ec);
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

inline std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void writeAll(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
}

}  // namespace tunnel::testing
