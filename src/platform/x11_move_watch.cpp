/*
 * Reports when the user drags another program's window, and answers single questions about a
 * window or the pointer. The watch blocks on one connection: a raw press of button 1 snapshots all
 * top-level geometry, the first ConfigureNotify that departs from the snapshot sends Start, and
 * the release sends End. The one-shot reads each open their own Conn and share no state with that
 * loop. Throughout, X errors are only recorded, so results count once sync_failed has been asked.
 */
#include "platform/x11_move_watch.h"

#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/extensions/XInput2.h>
#include <unistd.h>

#include <unordered_map>

#include "platform/x11_util.h"

namespace korvane {

namespace {

struct Rect {
  int x = 0, y = 0;
  unsigned w = 0, h = 0;
  bool operator!=(const Rect& o) const { return x != o.x || y != o.y || w != o.w || h != o.h; }
};

// The geometry of every top-level frame, taken when the button goes down.
std::unordered_map<Window, Rect> frames(Display* d) {
  std::unordered_map<Window, Rect> out;
  Window r = 0, parent = 0, *kids = nullptr;
  unsigned int n = 0;
  if (!XQueryTree(d, DefaultRootWindow(d), &r, &parent, &kids, &n)) return out;
  for (unsigned int i = 0; i < n; ++i) {
    XWindowAttributes a{};
    if (XGetWindowAttributes(d, kids[i], &a)) out[kids[i]] = {a.x, a.y, static_cast<unsigned>(a.width),
                                                              static_cast<unsigned>(a.height)};
  }
  if (kids) XFree(kids);
  return out;
}

bool own_window(Display* d, Window client) {
  // A window that sets no _NET_WM_PID gives an empty list and counts as another program's.
  auto pid = x11::prop_longs(d, client, "_NET_WM_PID", XA_CARDINAL);
  return !pid.empty() && static_cast<pid_t>(pid[0]) == getpid();
}

}  // namespace

std::string x11_move_watch_run(const std::function<void(const MoveWatchEvent&)>& on_event) {
  x11::Conn c;
  if (!c.dpy()) return c.open_error();
  Display* d = c.dpy();
  int opcode = 0, ev = 0, err = 0;
  if (!XQueryExtension(d, "XInputExtension", &opcode, &ev, &err)) return "the X server has no XInput extension";
  int major = 2, minor = 2;
  if (XIQueryVersion(d, &major, &minor) != Success || major < 2 || (major == 2 && minor < 2)) {
    return "the X server's XInput is older than 2.2";
  }
  Window root = DefaultRootWindow(d);
  unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {0};
  // Raw events reach the root even while another client grabs the pointer, as window managers do
  // during a move; ordinary button events would not.
  XISetMask(bits, XI_RawButtonPress);
  XISetMask(bits, XI_RawButtonRelease);
  XIEventMask mask{XIAllMasterDevices, static_cast<int>(sizeof bits), bits};
  XISelectEvents(d, root, &mask, 1);
  XSelectInput(d, root, SubstructureNotifyMask);
  if (c.sync_failed()) return "the root window's events could not be selected";

  bool held = false;
  Window moving = 0;  // the frame being moved, 0 when none
  std::unordered_map<Window, Rect> before;
  for (;;) {
    XEvent e;
    XNextEvent(d, &e);  // ends the process's watch only when the server goes away
    if (e.type == GenericEvent && e.xcookie.extension == opcode && XGetEventData(d, &e.xcookie)) {
      auto* raw = static_cast<XIRawEvent*>(e.xcookie.data);
      int type = e.xcookie.evtype;
      // Copied out first, because raw points into data that XFreeEventData releases.
      int button = raw->detail;
      XFreeEventData(d, &e.xcookie);
      if (button != 1) continue;
      if (type == XI_RawButtonPress) {
        held = true;
        moving = 0;
        before = frames(d);
        // Clears errors from windows that vanished during the snapshot; left standing, they would
        // make the check after the first ConfigureNotify discard a real move.
        c.sync_failed();
      } else if (type == XI_RawButtonRelease) {
        held = false;
        if (moving != 0) {
          Window client = x11::client_of(d, moving);
          // A frame destroyed during the drag makes the lookup fail, and then no End is sent.
          bool gone = c.sync_failed();
          if (!gone) on_event({MoveWatchEvent::End, static_cast<uint32_t>(client)});
        }
        moving = 0;
      }
      continue;
    }
    if (e.type != ConfigureNotify || !held || moving != 0) continue;
    const XConfigureEvent& ce = e.xconfigure;
    if (ce.event != root) continue;
    auto it = before.find(ce.window);
    Rect now{ce.x, ce.y, static_cast<unsigned>(ce.width), static_cast<unsigned>(ce.height)};
    // A frame at 10,20 sized 300x200 that is merely raised reports the same four numbers and is
    // skipped; at 12,20 it counts as moved. A frame missing from the snapshot passes too.
    if (it != before.end() && !(it->second != now)) continue;  // restacked only
    Window client = x11::client_of(d, ce.window);
    bool own = own_window(d, client);
    // sync_failed stands first so that it runs, and clears the error, for own windows as well.
    // Since moving stays 0 here, a later change can still start a move.
    if (c.sync_failed() || own) continue;
    moving = ce.window;
    on_event({MoveWatchEvent::Start, static_cast<uint32_t>(client)});
  }
}

bool x11_window_maximized_or_minimized(uint32_t id) {
  x11::Conn c;
  if (!c.dpy()) return false;
  Display* d = c.dpy();
  // Both directions are required: a window stretched only vertically is not maximized.
  bool max = x11::has_state(d, id, "_NET_WM_STATE_MAXIMIZED_VERT") && x11::has_state(d, id, "_NET_WM_STATE_MAXIMIZED_HORZ");
  bool min = x11::has_state(d, id, "_NET_WM_STATE_HIDDEN");
  auto wm_state = x11::prop_longs(d, id, "WM_STATE", x11::atom(d, "WM_STATE"));
  if (!wm_state.empty() && wm_state[0] == IconicState) min = true;
  if (c.sync_failed()) return false;
  return max || min;
}

bool x11_pointer_position(int& x, int& y) {
  x11::Conn c;
  if (!c.dpy()) return false;
  Window r = 0, child = 0;
  int wx = 0, wy = 0;
  unsigned int m = 0;
  // x and y are root coordinates; the call returns False when the pointer is on another screen.
  bool ok = XQueryPointer(c.dpy(), DefaultRootWindow(c.dpy()), &r, &child, &x, &y, &wx, &wy, &m);
  return ok && !c.sync_failed();
}

bool x11_outer_rect(uint32_t id, int& left, int& top, int& right, int& bottom) {
  x11::Conn c;
  if (!c.dpy()) return false;
  Display* d = c.dpy();
  Window root = DefaultRootWindow(d);
  // The frame the window manager drew around it.
  Window cur = id;
  if (!x11::frame_of(d, id, cur)) return false;
  XWindowAttributes a{};
  if (!XGetWindowAttributes(d, cur, &a) || c.sync_failed()) return false;
  int x = 0, y = 0;
  Window child = 0;
  XTranslateCoordinates(d, cur, root, 0, 0, &x, &y, &child);
  left = x;
  top = y;
  // The right and bottom edges are exclusive: x 100 and width 800 give 900, one past the last
  // column.
  right = x + a.width;
  bottom = y + a.height;
  return !c.sync_failed();
}

std::string x11_window_title(uint32_t id) {
  x11::Conn c;
  if (!c.dpy()) return "";
  std::string t = x11::window_title(c.dpy(), id);
  return c.sync_failed() ? "" : t;
}

}  // namespace korvane
