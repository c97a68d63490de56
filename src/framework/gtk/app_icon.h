#pragma once

// The program's mark: drawn at any size, written as the PNG and ICO files
// that the installation and the packages carry, and read back from the
// installed icon theme when the program runs from an installation.

#include <filesystem>
#include <optional>
#include <span>
#include <string>

#include "src/framework/tray.h"

namespace talvo::framework::gtk {

// The mark at size x size pixels.
Icon draw_app_icon(int size);

// The icon as a PNG file's bytes; empty when it cannot be encoded.
std::string png_bytes(const Icon& icon);
// An icon file with one PNG image per icon (each at most 256 x 256).
std::string ico_bytes(std::span<const Icon> icons);
// A PNG or other image file gdk-pixbuf reads, as straight RGBA; none when
// the file is missing or not an image.
std::optional<Icon> read_icon_file(const std::filesystem::path& file);

// The files of the icons folder of the source tree: name and pixel size.
struct IconFile {
  const char* name;
  int pixels;
};
inline constexpr IconFile kIconFiles[] = {
    {"32x32.png", 32}, {"128x128.png", 128}, {"128x128@2x.png", 256}};
inline constexpr const char* kIcoFile = "icon.ico";
inline constexpr int kIcoSizes[] = {16, 24, 32, 48, 64, 128, 256};

// Where an installation keeps the theme's 128-pixel icon, relative to the
// program's own folder (<prefix>/lib/talvo beside <prefix>/share).
std::filesystem::path installed_icon_file(const std::filesystem::path& program_dir,
                                          const std::string& app_id);
// The window and tray icon: the installed one when the program runs from an
// installation, else (as in the build tree) the mark drawn at 128 pixels.
Icon app_icon(const std::filesystem::path& program_dir, const std::string& app_id);

}  // namespace talvo::framework::gtk
