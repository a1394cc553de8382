/*
 * Fetches a window's _NET_WM_ICON property from the X server and picks one pixel out of it. The
 * variant for this process gets its window id from the first line xdotool prints, then hands over
 * to the general one, which opens and closes its own display connection on each call.
 */
#include "support/window_icon.h"

#include <unistd.h>

#include "support/invoke.h"

// Xlib last: its macros (None, Bool, Status) clash with other headers.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace korvane::test {

std::optional<uint32_t> own_window_icon_pixel(int x, int y) {
  auto found = run_process({"/usr/bin/xdotool", "search", "--onlyvisible", "--pid", std::to_string(getpid())}, {});
  if (found.exit_code != 0 || found.out.empty()) return std::nullopt;
  return window_icon_pixel(std::stoul(found.out.substr(0, found.out.find('\n'))), x, y);
}

std::optional<uint32_t> window_icon_pixel(unsigned long window, int x, int y) {
  Window win = window;
  Display* d = XOpenDisplay(nullptr);
  if (!d) return std::nullopt;
  Atom type;
  int format;
  unsigned long n = 0, after = 0;
  unsigned char* data = nullptr;
  std::optional<uint32_t> out;
  if (XGetWindowProperty(d, win, XInternAtom(d, "_NET_WM_ICON", False), 0, 1 << 20, False, XA_CARDINAL, &type,
                         &format, &n, &after, &data) == Success &&
      data && n > 2) {
    // Xlib hands 32-bit items back as longs: width, height, then the pixels.
    auto* v = reinterpret_cast<unsigned long*>(data);
    unsigned long w = v[0], h = v[1];
    // The casts turn a negative coordinate into a huge one, so one comparison covers both edges. A
    // 16 by 16 icon needs n of at least 258, and its point (3, 2) is v[2 + 2 * 16 + 3] = v[37].
    if (static_cast<unsigned long>(x) < w && static_cast<unsigned long>(y) < h && 2 + w * h <= n)
      out = static_cast<uint32_t>(v[2 + static_cast<unsigned long>(y) * w + static_cast<unsigned long>(x)]);
  }
  if (data) XFree(data);
  XCloseDisplay(d);
  return out;
}

}  // namespace korvane::test
