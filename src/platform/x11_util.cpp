/*
 * Supplies display connections that outlive protocol errors, plus the property and window-tree
 * lookups that run on them. Each opened Conn enters its Display in g_errors, where the
 * process-wide handler notes the first error until sync_failed reports and resets it. The lookups
 * return an empty, false or fallback value when a read fails, so a caller that must tell failure
 * from absence asks sync_failed afterwards. g_mu guards the table and the handler's installation
 * across threads.
 */
#include "platform/x11_util.h"

#include <X11/Xatom.h>
#include <X11/Xutil.h>

#include <cstdlib>
#include <deque>
#include <mutex>
#include <unordered_map>

#include "common/utf8.h"

namespace korvane::x11 {

namespace {

// Xlib has one process-wide error handler; ours records errors of the
// connections registered here and hands every other one on.
std::mutex g_mu;
// Presence of a key marks a connection as ours; the value is its first error code since the last
// check, 0 for none.
std::unordered_map<Display*, int> g_errors;
XErrorHandler g_previous = nullptr;
bool g_installed = false;

int record_error(Display* d, XErrorEvent* ev) {
  {
    std::lock_guard lk(g_mu);
    auto it = g_errors.find(d);
    if (it != g_errors.end()) {
      if (it->second == 0) it->second = ev->error_code;
      return 0;
    }
  }
  // Called with g_mu already released, so the earlier handler never runs under our lock.
  return g_previous ? g_previous(d, ev) : 0;
}

}  // namespace

Conn::Conn() {
  const char* name = std::getenv("DISPLAY");
  if (!name || !*name) {
    const char* wl = std::getenv("WAYLAND_DISPLAY");
    open_error_ = (wl && *wl) ? "a Wayland session without an X display shows no other programs' windows"
                              : "no X display (DISPLAY is not set)";
    return;
  }
  dpy_ = XOpenDisplay(nullptr);
  if (!dpy_) {
    open_error_ = std::string("cannot open X display '") + name + "'";
    return;
  }
  std::lock_guard lk(g_mu);
  g_errors[dpy_] = 0;
  // Installed once only: a second XSetErrorHandler would return record_error itself as g_previous,
  // and foreign errors would then recurse without end.
  if (!g_installed) {
    g_previous = XSetErrorHandler(record_error);
    g_installed = true;
  }
}

Conn::~Conn() {
  if (!dpy_) return;
  // Closing comes before the erase, so errors still arriving during the close find their entry.
  // The lock is taken afterwards because record_error needs it too.
  XCloseDisplay(dpy_);
  std::lock_guard lk(g_mu);
  g_errors.erase(dpy_);
}

bool Conn::sync_failed() {
  // The round trip brings in the errors of all earlier requests, and must precede the lock that
  // record_error takes. False keeps queued events, which the move watch still has to read. Needs
  // an open connection.
  XSync(dpy_, False);
  std::lock_guard lk(g_mu);
  int& e = g_errors[dpy_];
  bool failed = e != 0;
  e = 0;
  return failed;
}

Atom atom(Display* d, const char* name) { return XInternAtom(d, name, False); }

std::vector<unsigned long> prop_longs(Display* d, Window w, const char* name, Atom type) {
  std::vector<unsigned long> out;
  Atom actual = 0;
  int format = 0;
  unsigned long n = 0, after = 0;
  unsigned char* data = nullptr;
  // The length counts 32-bit units, so at most 65536 items are read and a longer property is cut
  // there.
  if (XGetWindowProperty(d, w, atom(d, name), 0, 1 << 16, False, type, &actual, &format, &n, &after, &data) !=
      Success) {
    return out;
  }
  if (data && format == 32 && actual == type) {
    auto* v = reinterpret_cast<unsigned long*>(data);  // Xlib widens 32-bit items to long
    out.assign(v, v + n);
  }
  if (data) XFree(data);
  return out;
}

bool has_prop(Display* d, Window w, const char* name) {
  Atom actual = 0;
  int format = 0;
  unsigned long n = 0, after = 0;
  unsigned char* data = nullptr;
  // Length 0 fetches no data, just the type, which stays 0 when the property is absent.
  int r = XGetWindowProperty(d, w, atom(d, name), 0, 0, False, AnyPropertyType, &actual, &format, &n, &after, &data);
  if (data) XFree(data);
  return r == Success && actual != 0;
}

namespace {

std::string latin1_to_utf8(const unsigned char* p, size_t n) {
  std::string out;
  // Latin-1 bytes equal their code points: 0xE9 becomes U+00E9, two bytes in UTF-8.
  for (size_t i = 0; i < n; ++i) utf8_append(out, static_cast<char32_t>(p[i]));
  return out;
}

}  // namespace

std::string window_title(Display* d, Window w) {
  Atom utf8 = atom(d, "UTF8_STRING");
  Atom actual = 0;
  int format = 0;
  unsigned long n = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(d, w, atom(d, "_NET_WM_NAME"), 0, 1 << 16, False, utf8, &actual, &format, &n, &after,
                         &data) == Success &&
      data && actual == utf8 && format == 8) {
    std::string s(reinterpret_cast<char*>(data), n);
    XFree(data);
    return utf8_repair(s);
  }
  if (data) XFree(data);
  XTextProperty tp{};
  if (!XGetWMName(d, w, &tp) || !tp.value) return "";
  std::string out;
  if (tp.encoding == XA_STRING) {
    out = latin1_to_utf8(tp.value, tp.nitems);
  } else if (tp.encoding == utf8) {
    out.assign(reinterpret_cast<char*>(tp.value), tp.nitems);
  } else {
    char** list = nullptr;
    int count = 0;
    // A positive result counts characters that could not be converted, and the list is still
    // usable; only negative values are errors.
    if (Xutf8TextPropertyToTextList(d, &tp, &list, &count) >= Success && list) {
      for (int i = 0; i < count; ++i) out += list[i];
      XFreeStringList(list);
    } else {
      out.assign(reinterpret_cast<char*>(tp.value), tp.nitems);
    }
  }
  XFree(tp.value);
  return utf8_repair(out);
}

Window client_of(Display* d, Window w) {
  if (has_prop(d, w, "WM_STATE")) return w;
  // Breadth first below the frame; frames are shallow, so a few levels do.
  std::deque<std::pair<Window, int>> todo{{w, 0}};
  while (!todo.empty()) {
    auto [cur, depth] = todo.front();
    todo.pop_front();
    Window root = 0, parent = 0, *kids = nullptr;
    unsigned int n = 0;
    if (!XQueryTree(d, cur, &root, &parent, &kids, &n)) continue;
    for (unsigned int i = 0; i < n; ++i) {
      if (has_prop(d, kids[i], "WM_STATE")) {
        Window found = kids[i];
        XFree(kids);
        return found;
      }
      // The window itself has depth 0 and depth 4 is the last one expanded, so the search reaches
      // five levels down.
      if (depth < 4) todo.emplace_back(kids[i], depth + 1);
    }
    if (kids) XFree(kids);
  }
  return w;
}

bool frame_of(Display* d, Window w, Window& out) {
  out = w;
  for (int i = 0; i < 16; ++i) {
    Window r = 0, parent = 0, *kids = nullptr;
    unsigned int n = 0;
    if (!XQueryTree(d, out, &r, &parent, &kids, &n)) return false;
    if (kids) XFree(kids);
    // For a client inside one frame, the first pass moves out to the frame and the second sees the
    // root as parent and stops. A parent of 0 means w was the root itself.
    if (parent == r || parent == 0) return true;
    out = parent;
  }
  return true;
}

bool has_state(Display* d, Window w, const char* state_atom) {
  Atom want = atom(d, state_atom);
  for (unsigned long a : prop_longs(d, w, "_NET_WM_STATE", XA_ATOM)) {
    if (a == want) return true;
  }
  return false;
}

}  // namespace korvane::x11
