// The X11 side of the GTK backend, apart from the rest: Xlib's headers
// define names (Status, Window, None) that the framework's own use.

#include <gdk/gdkx.h>

#include <cstdint>

namespace talvo::framework::gtk {

void set_native_background(GdkWindow* window, std::uint32_t rgb) {
  if (!GDK_IS_X11_WINDOW(window)) return;
  GdkVisual* visual = gdk_window_get_visual(window);
  unsigned long pixel = 0;
  unsigned long colour_bits = 0;
  struct Channel {
    void (*details)(GdkVisual*, guint32*, gint*, gint*);
    int from;  // where the channel's byte sits in `rgb`
  };
  const Channel channels[] = {{gdk_visual_get_red_pixel_details, 16},
                              {gdk_visual_get_green_pixel_details, 8},
                              {gdk_visual_get_blue_pixel_details, 0}};
  for (const Channel& c : channels) {
    guint32 mask = 0;
    gint shift = 0, precision = 0;
    c.details(visual, &mask, &shift, &precision);
    if (precision <= 0 || precision > 8) return;  // not a true-colour visual we can fill
    const unsigned long value = ((rgb >> c.from) & 0xffu) >> (8 - precision);
    pixel |= (value << shift) & mask;
    colour_bits |= mask;
  }
  // The bits a deeper visual has beyond its colours are its alpha: opaque.
  const int depth = gdk_visual_get_depth(visual);
  const unsigned long all = depth >= 32 ? 0xffffffffUL : (1UL << depth) - 1;
  pixel |= all & ~colour_bits;
  XSetWindowBackground(GDK_WINDOW_XDISPLAY(window), GDK_WINDOW_XID(window), pixel);
}

}  // namespace talvo::framework::gtk
