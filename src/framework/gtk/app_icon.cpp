/*
 * Draws the program's mark with cairo, converts icons between raw RGBA and image files, and picks
 * the icon to show at run time. Icon, with straight RGBA in tightly packed rows, is the common
 * form: drawing and file reading produce it, and the PNG and ICO writers consume it. Encoders
 * report failure as an empty string, and ico_bytes relies on that to reject a whole set when one
 * image fails.
 */
#include "src/framework/gtk/app_icon.h"

#include <cairo.h>
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

namespace talvo::framework::gtk {

Icon draw_app_icon(int size) {
  // A rounded square with a diagonal gradient and a light ring.
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, size, size);
  cairo_t* cr = cairo_create(surface);
  double s = size;
  double r = s * 0.22;
  // Cairo joins each arc to the end of the previous one with a straight line, so four corner arcs
  // are enough to make the sides. Angles grow clockwise because y points down. At 128 pixels the
  // corner radius is 28.16.
  cairo_new_sub_path(cr);
  cairo_arc(cr, s - r, r, r, -M_PI / 2, 0);
  cairo_arc(cr, s - r, s - r, r, 0, M_PI / 2);
  cairo_arc(cr, r, s - r, r, M_PI / 2, M_PI);
  cairo_arc(cr, r, r, r, M_PI, 3 * M_PI / 2);
  cairo_close_path(cr);
  cairo_pattern_t* grad = cairo_pattern_create_linear(0, 0, s, s);
  cairo_pattern_add_color_stop_rgb(grad, 0, 0.10, 0.55, 0.95);
  cairo_pattern_add_color_stop_rgb(grad, 1, 0.35, 0.20, 0.85);
  cairo_set_source(cr, grad);
  cairo_fill(cr);
  // The context holds its own reference to the gradient, so ours can go now.
  cairo_pattern_destroy(grad);
  cairo_set_source_rgba(cr, 1, 1, 1, 0.92);
  cairo_set_line_width(cr, s * 0.09);
  // Filling cleared the path, so the ring starts afresh; the stroke clears it again before the
  // centre dot.
  cairo_arc(cr, s / 2, s / 2, s * 0.26, 0, 2 * M_PI);
  cairo_stroke(cr);
  cairo_arc(cr, s / 2, s / 2, s * 0.08, 0, 2 * M_PI);
  cairo_fill(cr);
  cairo_destroy(cr);
  // Pending drawing must reach the pixel memory before it is read directly below.
  cairo_surface_flush(surface);

  Icon icon;
  icon.width = static_cast<std::uint32_t>(size);
  icon.height = static_cast<std::uint32_t>(size);
  icon.rgba.resize(static_cast<std::size_t>(size) * size * 4);
  const unsigned char* data = cairo_image_surface_get_data(surface);
  int stride = cairo_image_surface_get_stride(surface);
  for (int y = 0; y < size; ++y) {
    for (int x = 0; x < size; ++x) {
      // Cairo keeps premultiplied native-endian ARGB; icons are straight RGBA.
      std::uint32_t px;
      // Copying the pixel into a native 32-bit value lets the shifts below work on either byte
      // order.
      std::memcpy(&px, data + y * stride + x * 4, 4);
      std::uint8_t a = px >> 24;
      auto un = [a](std::uint8_t c) -> std::uint8_t {
        // Undoes the premultiplication: colour 64 at alpha 128 becomes 64 * 255 / 128 = 127. Alpha
        // 0 has no colour to recover and must not be divided by.
        return a == 0 ? 0 : static_cast<std::uint8_t>(std::min(255, c * 255 / a));
      };
      std::size_t o = (static_cast<std::size_t>(y) * size + x) * 4;
      icon.rgba[o] = un((px >> 16) & 0xff);
      icon.rgba[o + 1] = un((px >> 8) & 0xff);
      icon.rgba[o + 2] = un(px & 0xff);
      icon.rgba[o + 3] = a;
    }
  }
  cairo_surface_destroy(surface);
  return icon;
}

std::string png_bytes(const Icon& icon) {
  // The size check matters because the pixbuf below reads the buffer by width and height alone.
  if (icon.width == 0 || icon.height == 0 ||
      icon.rgba.size() != static_cast<std::size_t>(icon.width) * icon.height * 4) {
    return {};
  }
  // The pixbuf borrows the icon's pixels without copying them, so it must be released before the
  // icon goes away.
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(
      icon.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon.width),
      static_cast<int>(icon.height), static_cast<int>(icon.width * 4), nullptr, nullptr);
  gchar* buffer = nullptr;
  gsize length = 0;
  gboolean saved = gdk_pixbuf_save_to_buffer(pixbuf, &buffer, &length, "png", nullptr, nullptr);
  g_object_unref(pixbuf);
  std::string out;
  if (saved) out.assign(buffer, length);
  // The buffer is still null after a failed save, which g_free accepts.
  g_free(buffer);
  return out;
}

namespace {

// Little-endian whatever the machine: 0x0102 is written as 02 01.
void put16(std::string& out, unsigned v) {
  out.push_back(static_cast<char>(v & 0xff));
  out.push_back(static_cast<char>((v >> 8) & 0xff));
}

void put32(std::string& out, std::uint32_t v) {
  put16(out, v & 0xffff);
  put16(out, v >> 16);
}

}  // namespace

std::string ico_bytes(std::span<const Icon> icons) {
  // The icon directory, one 16-byte entry per image, then the images; the
  // entry's width and height byte is 0 for 256 pixels.
  std::vector<std::string> images;
  // All images are encoded first, since each directory entry needs its image's byte length and
  // offset.
  for (const Icon& icon : icons) {
    if (icon.width > 256 || icon.height > 256) return {};
    images.push_back(png_bytes(icon));
    if (images.back().empty()) return {};
  }
  std::string out;
  put16(out, 0);
  put16(out, 1);
  put16(out, static_cast<unsigned>(icons.size()));
  // The header takes 6 bytes and each entry 16, so with seven icons the first image starts at 6 +
  // 112 = 118.
  std::uint32_t offset = 6 + 16 * static_cast<std::uint32_t>(icons.size());
  for (std::size_t i = 0; i < icons.size(); ++i) {
    // Masking turns 256 into 0, and larger sizes were refused above.
    out.push_back(static_cast<char>(icons[i].width & 0xff));
    out.push_back(static_cast<char>(icons[i].height & 0xff));
    out.push_back(0);  // no palette
    out.push_back(0);
    put16(out, 1);   // planes
    put16(out, 32);  // bits per pixel
    put32(out, static_cast<std::uint32_t>(images[i].size()));
    put32(out, offset);
    offset += static_cast<std::uint32_t>(images[i].size());
  }
  for (const auto& image : images) out += image;
  return out;
}

std::optional<Icon> read_icon_file(const std::filesystem::path& file) {
  GdkPixbuf* loaded = gdk_pixbuf_new_from_file(file.c_str(), nullptr);
  if (!loaded) return std::nullopt;
  // This makes a new pixbuf with four channels; an image without alpha becomes fully opaque. The
  // loaded one can therefore be released at once.
  GdkPixbuf* pixbuf = gdk_pixbuf_add_alpha(loaded, FALSE, 0, 0, 0);
  g_object_unref(loaded);
  if (!pixbuf) return std::nullopt;
  if (gdk_pixbuf_get_colorspace(pixbuf) != GDK_COLORSPACE_RGB ||
      gdk_pixbuf_get_bits_per_sample(pixbuf) != 8 || gdk_pixbuf_get_n_channels(pixbuf) != 4) {
    g_object_unref(pixbuf);
    return std::nullopt;
  }
  Icon icon;
  icon.width = static_cast<std::uint32_t>(gdk_pixbuf_get_width(pixbuf));
  icon.height = static_cast<std::uint32_t>(gdk_pixbuf_get_height(pixbuf));
  const int stride = gdk_pixbuf_get_rowstride(pixbuf);
  const guchar* pixels = gdk_pixbuf_read_pixels(pixbuf);
  icon.rgba.resize(static_cast<std::size_t>(icon.width) * icon.height * 4);
  for (std::uint32_t y = 0; y < icon.height; ++y) {
    // Rows are copied one by one because the pixbuf may pad them to its stride, while Icon has no
    // padding.
    std::memcpy(icon.rgba.data() + static_cast<std::size_t>(y) * icon.width * 4,
                pixels + static_cast<std::size_t>(y) * stride, icon.width * 4);
  }
  g_object_unref(pixbuf);
  return icon;
}

std::filesystem::path installed_icon_file(const std::filesystem::path& program_dir,
                                          const std::string& app_id) {
  // From /usr/lib/talvo the two parent steps lead to /usr. A trailing slash on the folder would
  // use up one of them.
  return program_dir.parent_path().parent_path() / "share/icons/hicolor/128x128/apps" /
         (app_id + ".png");
}

Icon app_icon(const std::filesystem::path& program_dir, const std::string& app_id) {
  // The installed file is used at whatever size it has; only the drawn fallback is certain to be
  // 128 pixels.
  if (auto installed = read_icon_file(installed_icon_file(program_dir, app_id))) {
    return *installed;
  }
  return draw_app_icon(128);
}

}  // namespace talvo::framework::gtk
