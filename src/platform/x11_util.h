// Shared pieces of the X11 code in this folder: a connection whose protocol
// errors are recorded instead of ending the process, and the property reads
// the window code needs. Only src/platform/ includes this.
#pragma once
#include <X11/Xlib.h>

#include <cstdint>
#include <string>
#include <vector>

namespace korvane::x11 {

// An own display connection. Errors on it (a window that vanished between
// two requests) are counted, never fatal; other connections' errors go to
// the handler that was there before.
class Conn {
 public:
  Conn();
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
  Display* dpy() const { return dpy_; }
  const std::string& open_error() const { return open_error_; }
  // Waits for the server and answers whether an error arrived since the
  // last call (and clears it).
  bool sync_failed();

 private:
  Display* dpy_ = nullptr;
  std::string open_error_;
};

Atom atom(Display* d, const char* name);
// A 32-bit property as a list (WINDOW, ATOM, CARDINAL); empty when absent.
std::vector<unsigned long> prop_longs(Display* d, Window w, const char* name, Atom type);
bool has_prop(Display* d, Window w, const char* name);
// The window's title: _NET_WM_NAME, else WM_NAME, as valid UTF-8.
std::string window_title(Display* d, Window w);
// The client window inside a window manager's frame (the one with WM_STATE);
// the window itself when none below carries it.
Window client_of(Display* d, Window w);
// The window's top-level frame: its ancestor just below the root, or the
// window itself when it is one. False when the tree could not be read; out
// then holds the last ancestor reached.
bool frame_of(Display* d, Window w, Window& out);
// _NET_WM_STATE holds the atom.
bool has_state(Display* d, Window w, const char* state_atom);

}  // namespace korvane::x11
