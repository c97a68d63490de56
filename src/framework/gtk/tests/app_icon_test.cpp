/*
 * Holds the icon files on disk, the ICO container and the icon chosen at run time against the mark
 * that draw_app_icon paints. Images are compared as decoded pixels, so a PNG may be encoded
 * differently and still pass. The ICO is taken apart by hand, and each PNG inside goes through a
 * temporary file because read_icon_file takes a path. The last test builds a small installation in
 * a temporary folder and changes its icon file step by step.
 */
#include "src/framework/gtk/app_icon.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <vector>

#include "platform/testing/temp_dir.h"

namespace talvo::framework::gtk {
namespace {

const std::filesystem::path kTreeIcons = TALVO_ICONS_DIR;
const std::string kAppId = "app.talvo.desktop";

using platform::testing::TempDir;

std::string read_file(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_file(const std::filesystem::path& file, const std::string& bytes) {
  std::filesystem::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << bytes;
}

bool same_image(const Icon& a, const Icon& b) {
  return a.width == b.width && a.height == b.height && a.rgba == b.rgba;
}

Icon solid(int size, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  Icon icon;
  icon.width = icon.height = static_cast<std::uint32_t>(size);
  for (int i = 0; i < size * size; ++i) icon.rgba.insert(icon.rgba.end(), {r, g, b, 255});
  return icon;
}

// Reads a little-endian number by going from the last byte to the first: the bytes 01 00 give 0,
// then 0 << 8 | 1 = 1. The cast keeps a char above 127 from being sign-extended over the higher
// bits.
std::uint32_t le(const std::string& s, std::size_t at, int bytes) {
  std::uint32_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = v << 8 | static_cast<std::uint8_t>(s[at + i]);
  return v;
}

// The committed files are what the program draws: a change of the mark
// that forgets to rewrite them (cmake --build build --target icons) fails.
TEST(TreeIcons, EachPngIsTheDrawnMarkAtItsSize) {
  for (const IconFile& f : kIconFiles) {
    SCOPED_TRACE(f.name);
    auto file = read_icon_file(kTreeIcons / f.name);
    ASSERT_TRUE(file.has_value()) << "missing or unreadable";
    EXPECT_EQ(file->width, static_cast<std::uint32_t>(f.pixels));
    EXPECT_TRUE(same_image(*file, draw_app_icon(f.pixels)));
  }
}

TEST(TreeIcons, IcoHoldsOnePngOfTheMarkPerSize) {
  const std::string ico = read_file(kTreeIcons / kIcoFile);
  ASSERT_GE(ico.size(), 6u);
  EXPECT_EQ(le(ico, 0, 2), 0u);
  EXPECT_EQ(le(ico, 2, 2), 1u) << "type 1 is an icon";
  const std::size_t count = le(ico, 4, 2);
  ASSERT_EQ(count, std::size(kIcoSizes));
  // The directory is a 6-byte header and 16 bytes per image, so three images would need 54 bytes
  // before any picture data.
  ASSERT_GE(ico.size(), 6 + 16 * count);
  TempDir dir;
  for (std::size_t i = 0; i < count; ++i) {
    const int size = kIcoSizes[i];
    SCOPED_TRACE(size);
    const std::size_t e = 6 + 16 * i;
    // The side is stored in a single byte, which cannot hold 256; the format writes 0 for it.
    const unsigned side = size == 256 ? 0 : static_cast<unsigned>(size);
    EXPECT_EQ(le(ico, e, 1), side);
    EXPECT_EQ(le(ico, e + 1, 1), side);
    EXPECT_EQ(le(ico, e + 4, 2), 1u);
    EXPECT_EQ(le(ico, e + 6, 2), 32u);
    const std::size_t length = le(ico, e + 8, 4);
    const std::size_t offset = le(ico, e + 12, 4);
    // Checked before the signature is read, since compare throws when its start lies past the end
    // of the string. A PNG begins with one non-text byte, hence the offset + 1 below.
    ASSERT_LE(offset + length, ico.size());
    ASSERT_EQ(ico.compare(offset + 1, 3, "PNG"), 0);
    const auto image = dir.path() / ("entry" + std::to_string(i) + ".png");
    write_file(image, ico.substr(offset, length));
    auto icon = read_icon_file(image);
    ASSERT_TRUE(icon.has_value());
    EXPECT_TRUE(same_image(*icon, draw_app_icon(size)));
  }
}

TEST(IcoBytes, RefusesImagesLargerThanTheFormatHolds) {
  // 257 is one pixel past the largest side. The valid 16 pixel image before it shows that one bad
  // image refuses the whole set.
  std::vector<Icon> icons{draw_app_icon(16), solid(257, 1, 2, 3)};
  EXPECT_TRUE(ico_bytes(icons).empty());
}

// An installation: <prefix>/lib/talvo/talvo with the theme in <prefix>/share.
TEST(AppIcon, TheInstalledThemeIconWhenThereElseTheDrawnMark) {
  TempDir prefix;
  const auto program_dir = prefix.path() / "lib/talvo";
  std::filesystem::create_directories(program_dir);
  const auto installed = installed_icon_file(program_dir, kAppId);
  EXPECT_EQ(installed, prefix.path() / "share/icons/hicolor/128x128/apps/app.talvo.desktop.png");

  // Nothing installed (the build tree): the drawn mark.
  EXPECT_TRUE(same_image(app_icon(program_dir, kAppId), draw_app_icon(128)));

  // A file that is no image: the drawn mark, not a broken or empty icon.
  write_file(installed, "not a picture");
  EXPECT_TRUE(same_image(app_icon(program_dir, kAppId), draw_app_icon(128)));

  // The installed icon, whatever it shows.
  const Icon red = solid(128, 200, 10, 10);
  // A plain red square cannot be mistaken for the drawn mark, so a match proves that the file was
  // read.
  write_file(installed, png_bytes(red));
  EXPECT_TRUE(same_image(app_icon(program_dir, kAppId), red));
}

}  // namespace
}  // namespace talvo::framework::gtk
