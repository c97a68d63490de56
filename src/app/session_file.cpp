#include "src/app/session_file.h"

#include <nlohmann/json.hpp>

#include "platform/file_system.h"

namespace talvo::app {

std::map<std::string, std::string> parse_session(std::string_view text) {
  std::map<std::string, std::string> out;
  // The JSON reader would skip a byte-order mark; the file format has none.
  if (text.size() >= 3 && static_cast<unsigned char>(text[0]) == 0xEF &&
      static_cast<unsigned char>(text[1]) == 0xBB && static_cast<unsigned char>(text[2]) == 0xBF) {
    return out;
  }
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/true,
                                /*ignore_comments=*/false);
  } catch (const std::exception&) {
    return out;
  }
  if (!doc.is_object()) return out;
  for (auto& [key, value] : doc.items()) {
    if (!value.is_string()) return {};
    out[key] = value.get<std::string>();
  }
  return out;
}

std::map<std::string, std::string> read_session_file(const std::filesystem::path& file) {
  // A regular file only, opened non-blocking, so that a FIFO in its place
  // cannot hold start-up; a file beyond the cap is not a session of ours.
  auto text = talvo::platform::readFile(file);
  if (!text) return {};
  return parse_session(*text);
}

}  // namespace talvo::app
