#include "platform/x11_windows.h"

#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xcomposite.h>
#include <X11/extensions/Xdamage.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <filesystem>
#include <mutex>
#include <optional>
#include <system_error>

#include "common/utf8.h"
#include "platform/x11_util.h"

namespace korvane {

namespace {

using x11::atom;
using x11::prop_longs;

// Window types that are not application windows at all, and those that are
// only helpers of one (kept when they carry a title).
bool is_desktop_type(Display* d, const std::vector<unsigned long>& types) {
  Atom desk = atom(d, "_NET_WM_WINDOW_TYPE_DESKTOP");
  return std::find(types.begin(), types.end(), desk) != types.end();
}

bool is_tool_type(Display* d, const std::vector<unsigned long>& types) {
  static const char* const kTool[] = {
      "_NET_WM_WINDOW_TYPE_UTILITY",      "_NET_WM_WINDOW_TYPE_TOOLBAR", "_NET_WM_WINDOW_TYPE_MENU",
      "_NET_WM_WINDOW_TYPE_SPLASH",       "_NET_WM_WINDOW_TYPE_DROPDOWN_MENU",
      "_NET_WM_WINDOW_TYPE_POPUP_MENU",   "_NET_WM_WINDOW_TYPE_TOOLTIP", "_NET_WM_WINDOW_TYPE_NOTIFICATION",
      "_NET_WM_WINDOW_TYPE_COMBO",        "_NET_WM_WINDOW_TYPE_DND"};
  for (const char* name : kTool) {
    Atom a = atom(d, name);
    if (std::find(types.begin(), types.end(), a) != types.end()) return true;
  }
  return false;
}

std::string exe_base_name(uint32_t pid) {
  if (pid == 0) return "";
  std::error_code ec;
  auto target = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
  if (ec) return "";
  return utf8_repair(target.filename().string());
}

std::string app_name_of(Display* d, Window w, uint32_t pid) {
  XClassHint hint{};
  std::string cls;
  if (XGetClassHint(d, w, &hint)) {
    if (hint.res_class) cls = utf8_repair(hint.res_class);
    if (hint.res_name) XFree(hint.res_name);
    if (hint.res_class) XFree(hint.res_class);
  }
  std::string_view t = trim_unicode_space(cls);
  if (!t.empty()) return std::string(t);
  return exe_base_name(pid);
}

// The clients in stacking order from the top. Without a window manager's
// list, the mapped children of the root stand in for it.
std::vector<Window> stacking_top_first(Display* d, Window root) {
  auto list = prop_longs(d, root, "_NET_CLIENT_LIST_STACKING", XA_WINDOW);
  if (list.empty()) list = prop_longs(d, root, "_NET_CLIENT_LIST", XA_WINDOW);
  std::vector<Window> out;
  if (!list.empty()) {
    for (auto it = list.rbegin(); it != list.rend(); ++it) out.push_back(static_cast<Window>(*it));
    return out;
  }
  Window r = 0, parent = 0, *kids = nullptr;
  unsigned int n = 0;
  if (XQueryTree(d, root, &r, &parent, &kids, &n)) {
    for (unsigned int i = n; i-- > 0;) {
      XWindowAttributes a{};
      if (XGetWindowAttributes(d, kids[i], &a) && a.map_state == IsViewable && !a.override_redirect) {
        out.push_back(x11::client_of(d, kids[i]));
      }
    }
    if (kids) XFree(kids);
  }
  return out;
}

// Reads one client; false when it is to be left out or vanished meanwhile.
bool read_window(Display* d, Window root, Window w, long current_desktop, X11Window& out) {
  XWindowAttributes a{};
  if (!XGetWindowAttributes(d, w, &a)) return false;
  auto wm_state = prop_longs(d, w, "WM_STATE", atom(d, "WM_STATE"));
  bool iconic = !wm_state.empty() && wm_state[0] == IconicState;
  if (!wm_state.empty() && wm_state[0] == WithdrawnState) return false;
  if (wm_state.empty() && a.map_state != IsViewable) return false;

  auto pids = prop_longs(d, w, "_NET_WM_PID", XA_CARDINAL);
  out.pid = pids.empty() ? 0 : static_cast<uint32_t>(pids[0]);
  if (out.pid != 0 && out.pid == static_cast<uint32_t>(getpid())) return false;

  auto types = prop_longs(d, w, "_NET_WM_WINDOW_TYPE", XA_ATOM);
  if (is_desktop_type(d, types)) return false;
  out.title = x11::window_title(d, w);
  if (is_tool_type(d, types) && out.title.empty()) return false;

  // A window on another virtual desktop is hidden from the operator.
  auto desk = prop_longs(d, w, "_NET_WM_DESKTOP", XA_CARDINAL);
  if (!desk.empty() && current_desktop >= 0 && desk[0] != 0xFFFFFFFFul &&
      static_cast<long>(desk[0]) != current_desktop) {
    return false;
  }
  if (a.width <= 0 || a.height <= 0) return false;

  out.id = static_cast<uint32_t>(w);
  out.width = static_cast<uint32_t>(a.width);
  out.height = static_cast<uint32_t>(a.height);
  int rx = 0, ry = 0;
  Window child = 0;
  if (XTranslateCoordinates(d, w, root, 0, 0, &rx, &ry, &child)) {
    out.x = rx;
    out.y = ry;
  }
  auto frame = prop_longs(d, w, "_NET_FRAME_EXTENTS", XA_CARDINAL);
  if (frame.size() == 4) {
    out.frame_left = static_cast<uint32_t>(frame[0]);
    out.frame_right = static_cast<uint32_t>(frame[1]);
    out.frame_top = static_cast<uint32_t>(frame[2]);
    out.frame_bottom = static_cast<uint32_t>(frame[3]);
  }
  out.is_minimized = iconic || x11::has_state(d, w, "_NET_WM_STATE_HIDDEN");
  out.is_maximized =
      x11::has_state(d, w, "_NET_WM_STATE_MAXIMIZED_VERT") && x11::has_state(d, w, "_NET_WM_STATE_MAXIMIZED_HORZ");
  out.app_name = app_name_of(d, w, out.pid);
  return true;
}

int shift_of(unsigned long mask) {
  int s = 0;
  while (mask && !(mask & 1)) {
    mask >>= 1;
    ++s;
  }
  return s;
}

uint8_t channel(unsigned long pixel, unsigned long mask, int shift) {
  unsigned long max = mask >> shift;
  unsigned long v = (pixel & mask) >> shift;
  return max == 0 ? 0 : static_cast<uint8_t>(max == 255 ? v : v * 255 / max);
}

}  // namespace

std::expected<std::vector<X11Window>, std::string> x11_list_windows() {
  x11::Conn c;
  if (!c.dpy()) return std::unexpected(c.open_error());
  Display* d = c.dpy();
  Window root = DefaultRootWindow(d);
  auto cur = prop_longs(d, root, "_NET_CURRENT_DESKTOP", XA_CARDINAL);
  long current_desktop = cur.empty() ? -1 : static_cast<long>(cur[0]);
  std::vector<Window> order = stacking_top_first(d, root);
  if (c.sync_failed()) return std::unexpected(std::string("the root window's client list could not be read"));
  std::vector<X11Window> out;
  for (Window w : order) {
    X11Window info;
    bool keep = read_window(d, root, w, current_desktop, info);
    if (c.sync_failed()) continue;  // it went away while we read it
    if (keep) out.push_back(std::move(info));
  }
  return out;
}

// The first capture of a window waits at most kFirstRedrawWait for its
// program to redraw what other windows covered. A program redraws within
// moments of being told; a window that hears nothing in kFirstDrawWait was
// not covered, and the redraw is over once nothing was drawn for kRedrawQuiet
// (the server may paint the background first and the program after it).
constexpr std::chrono::milliseconds kFirstRedrawWait{500};
constexpr std::chrono::milliseconds kFirstDrawWait{100};
constexpr std::chrono::milliseconds kRedrawQuiet{40};

// Without a compositor the hidden parts of a window that others cover are
// kept nowhere and read back black or as the windows above. An automatic
// redirect makes the server keep the window's whole picture off-screen for as
// long as the connection that asked lives, so one connection stays open for
// the process; the redirect ends by itself when the window goes. Asking again
// for a window already kept is refused by the server, which is how a new
// redirect shows: its picture is whole only once the program has redrawn.
static void keep_whole_picture(Window w) {
  static std::mutex mu;
  static x11::Conn* keeper = new x11::Conn();  // never closed: the redirects live with it
  std::lock_guard lk(mu);
  Display* d = keeper->dpy();
  if (!d) return;
  static int damage_event = -1;
  static const bool usable = [d] {
    int event_base = 0, error_base = 0, major = 0, minor = 2;
    bool composite = XCompositeQueryExtension(d, &event_base, &error_base) &&
                     XCompositeQueryVersion(d, &major, &minor) && (major > 0 || minor >= 2);
    if (composite && XDamageQueryExtension(d, &event_base, &error_base)) damage_event = event_base + XDamageNotify;
    return composite;
  }();
  if (!usable) return;
  Damage damage = damage_event >= 0 ? XDamageCreate(d, w, XDamageReportNonEmpty) : 0;
  XCompositeRedirectWindow(d, w, CompositeRedirectAutomatic);
  bool fresh = !keeper->sync_failed();
  if (fresh && damage) {
    auto now = std::chrono::steady_clock::now();
    const auto start = now, end = now + kFirstRedrawWait;
    std::optional<std::chrono::steady_clock::time_point> quiet_from;
    while (now < end && !(quiet_from && now - *quiet_from >= kRedrawQuiet) &&
           (quiet_from || now - start < kFirstDrawWait)) {
      while (XPending(d) > 0) {
        XEvent ev;
        XNextEvent(d, &ev);
        if (ev.type == damage_event && reinterpret_cast<XDamageNotifyEvent*>(&ev)->drawable == w) {
          XDamageSubtract(d, damage, None, None);  // report the next drawing too
          quiet_from = std::chrono::steady_clock::now();
        }
      }
      pollfd fd{ConnectionNumber(d), POLLIN, 0};
      poll(&fd, 1, 5);
      now = std::chrono::steady_clock::now();
    }
  }
  if (damage) XDamageDestroy(d, damage);
  keeper->sync_failed();
  // Events of damages already destroyed mean nothing any more.
  while (XPending(d) > 0) {
    XEvent ev;
    XNextEvent(d, &ev);
  }
}

std::expected<RgbaImage, CaptureFailure> x11_capture_window(uint32_t id) {
  x11::Conn c;
  if (!c.dpy()) return std::unexpected(CaptureFailure{false, c.open_error()});
  Display* d = c.dpy();
  Window w = id;
  XWindowAttributes a{};
  bool got = XGetWindowAttributes(d, w, &a);
  if (c.sync_failed() || !got) return std::unexpected(CaptureFailure{false, "window " + std::to_string(id) + " is gone"});
  if (a.map_state != IsViewable) {
    return std::unexpected(CaptureFailure{true, "window " + std::to_string(id) + " is not mapped"});
  }
  if (a.width <= 0 || a.height <= 0) return RgbaImage{};
  uint64_t pixels = static_cast<uint64_t>(a.width) * static_cast<uint64_t>(a.height);
  if (pixels > kMaxCapturePixels) {
    return std::unexpected(CaptureFailure{false, "window " + std::to_string(id) + " is " + std::to_string(a.width) +
                                                     "x" + std::to_string(a.height) +
                                                     " pixels, more than the capture limit of " +
                                                     std::to_string(kMaxCapturePixels) + " pixels"});
  }
  keep_whole_picture(w);
  XImage* img = XGetImage(d, w, 0, 0, static_cast<unsigned>(a.width), static_cast<unsigned>(a.height), AllPlanes,
                          ZPixmap);
  if (c.sync_failed() || !img) {
    if (img) XDestroyImage(img);
    return std::unexpected(CaptureFailure{false, "the X server returned no image of window " + std::to_string(id)});
  }
  RgbaImage out;
  out.width = static_cast<uint32_t>(img->width);
  out.height = static_cast<uint32_t>(img->height);
  out.pixels.resize(static_cast<size_t>(out.width) * out.height * 4);
  unsigned long rm = img->red_mask, gm = img->green_mask, bm = img->blue_mask;
  if (rm == 0 && gm == 0 && bm == 0) {
    rm = a.visual->red_mask;
    gm = a.visual->green_mask;
    bm = a.visual->blue_mask;
  }
  int rs = shift_of(rm), gs = shift_of(gm), bs = shift_of(bm);
  bool fast = img->bits_per_pixel == 32 && img->byte_order == LSBFirst && rm == 0xff0000 && gm == 0xff00 && bm == 0xff;
  for (uint32_t y = 0; y < out.height; ++y) {
    uint8_t* dst = out.pixels.data() + static_cast<size_t>(y) * out.width * 4;
    if (fast) {
      const auto* src = reinterpret_cast<const uint8_t*>(img->data) + static_cast<size_t>(y) * img->bytes_per_line;
      for (uint32_t x = 0; x < out.width; ++x) {
        dst[x * 4 + 0] = src[x * 4 + 2];
        dst[x * 4 + 1] = src[x * 4 + 1];
        dst[x * 4 + 2] = src[x * 4 + 0];
        dst[x * 4 + 3] = 255;
      }
    } else {
      for (uint32_t x = 0; x < out.width; ++x) {
        unsigned long p = XGetPixel(img, static_cast<int>(x), static_cast<int>(y));
        dst[x * 4 + 0] = channel(p, rm, rs);
        dst[x * 4 + 1] = channel(p, gm, gs);
        dst[x * 4 + 2] = channel(p, bm, bs);
        dst[x * 4 + 3] = 255;
      }
    }
  }
  XDestroyImage(img);
  return out;
}

X11Session::X11Session() {
  auto* c = new x11::Conn();
  if (!c->dpy()) {
    error_ = c->open_error();
    delete c;
    return;
  }
  dpy_ = c;
}

X11Session::~X11Session() { delete static_cast<x11::Conn*>(dpy_); }

X11Foreground X11Session::foreground() {
  X11Foreground f;
  auto* c = static_cast<x11::Conn*>(dpy_);
  if (!c) return f;
  Display* d = c->dpy();
  Window root = DefaultRootWindow(d);
  if (x11::has_prop(d, root, "_NET_ACTIVE_WINDOW")) {
    auto act = prop_longs(d, root, "_NET_ACTIVE_WINDOW", XA_WINDOW);
    f.active = act.empty() ? 0 : static_cast<uint32_t>(act[0]);
  } else {
    Window focus = 0;
    int revert = 0;
    XGetInputFocus(d, &focus, &revert);
    if (focus != None && focus != PointerRoot) {
      // The focus may sit on a child; its top-level client is what counts.
      Window cur = focus;
      x11::frame_of(d, focus, cur);
      f.active = static_cast<uint32_t>(x11::client_of(d, cur));
    }
  }
  Window r = 0, child = 0;
  int rx = 0, ry = 0, wx = 0, wy = 0;
  unsigned int mask = 0;
  if (XQueryPointer(d, root, &r, &child, &rx, &ry, &wx, &wy, &mask)) {
    f.pointer_ok = true;
    if (child != None) f.under_pointer = static_cast<uint32_t>(x11::client_of(d, child));
  }
  if (c->sync_failed()) {
    f.active = 0;
    f.under_pointer = 0;
  }
  return f;
}

}  // namespace korvane
