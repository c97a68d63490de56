// Writes the icon files of the source tree's icons folder from the drawn
// mark: `talvo_icons <folder>` (the build's `icons` target runs it).

#include <cstdio>
#include <fstream>
#include <vector>

#include "src/framework/gtk/app_icon.h"

namespace {

// Empty bytes count as a failure before the file is opened, so an existing icon is not truncated.
// The flush pushes out buffered data, so a late write error also turns into false.
bool write_file(const std::filesystem::path& file, const std::string& bytes) {
  if (bytes.empty()) return false;
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out.flush());
}

}  // namespace

int main(int argc, char** argv) {
  using namespace talvo::framework::gtk;
  if (argc != 2) {
    std::fprintf(stderr, "usage: talvo_icons FOLDER\n");
    return 2;
  }
  const std::filesystem::path folder = argv[1];
  std::error_code ec;
  // The error code is not examined here: a folder that could not be created shows up as a failed
  // write below.
  std::filesystem::create_directories(folder, ec);
  for (const IconFile& f : kIconFiles) {
    if (!write_file(folder / f.name, png_bytes(draw_app_icon(f.pixels)))) {
      std::fprintf(stderr, "talvo_icons: cannot write %s\n", (folder / f.name).c_str());
      return 1;
    }
  }
  std::vector<talvo::framework::Icon> icons;
  // Unlike the files above, all these sizes go into one file.
  for (int size : kIcoSizes) icons.push_back(draw_app_icon(size));
  if (!write_file(folder / kIcoFile, ico_bytes(icons))) {
    std::fprintf(stderr, "talvo_icons: cannot write %s\n", (folder / kIcoFile).c_str());
    return 1;
  }
  return 0;
}
