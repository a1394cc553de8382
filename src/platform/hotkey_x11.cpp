/*
 * Holds a passive key grab on the root window and hands its presses to a callback.
 * hotkey_grab_ctrl_alt opens a separate connection, resolves the key name, places the grabs under
 * a temporary error handler and only then builds X11Hotkey, which takes over the connection and
 * the wake pipe. From there the connection belongs to the thread in loop() until the destructor
 * wakes and joins that thread, then uses the connection itself to release the grabs. The globals
 * carry error state during set-up alone.
 */
#include "platform/hotkey_x11.h"

#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

namespace korvane {

namespace {

// Errors raised on our own connection while the grab is being set up; every
// other connection's errors go to the handler that was installed before.
Display* g_setup_display = nullptr;
std::atomic<int> g_setup_error{0};
XErrorHandler g_previous_handler = nullptr;

int setup_error_handler(Display* dpy, XErrorEvent* ev) {
  if (dpy == g_setup_display) {
    // Several grabs can fail in one set-up; the first code is kept, and 0 means no error so far.
    // Returning normally matters, because Xlib's default handler would end the process.
    if (g_setup_error.load() == 0) g_setup_error.store(ev->error_code);
    return 0;
  }
  return g_previous_handler ? g_previous_handler(dpy, ev) : 0;
}

std::string x_error_text(Display* dpy, int code) {
  char buf[256] = {0};
  XGetErrorText(dpy, code, buf, sizeof buf);
  return buf;
}

// The modifier bit that Num Lock sits on in this server's mapping (0 if none).
unsigned int numlock_mask(Display* dpy) {
  unsigned int mask = 0;
  KeyCode nl = XKeysymToKeycode(dpy, XK_Num_Lock);
  XModifierKeymap* map = XGetModifierMapping(dpy);
  if (!map) return 0;
  // The map holds eight rows of max_keypermod key codes, one row per modifier. Num Lock found in
  // row 4 gives 1u << 4 = 16, which is Mod2Mask. Unused slots hold 0, so a missing Num Lock key
  // (nl == 0) must not be searched for.
  for (int mod = 0; mod < 8 && nl != 0; ++mod) {
    for (int k = 0; k < map->max_keypermod; ++k) {
      if (map->modifiermap[mod * map->max_keypermod + k] == nl) mask = 1u << mod;
    }
  }
  XFreeModifiermap(map);
  return mask;
}

class X11Hotkey : public GlobalHotkey {
 public:
  X11Hotkey(Display* dpy, KeyCode code, std::vector<unsigned int> mods, std::function<void()> on_press, int wake[2])
      : dpy_(dpy), code_(code), mods_(std::move(mods)), on_press_(std::move(on_press)) {
    wake_[0] = wake[0];
    wake_[1] = wake[1];
    // Started last, once wake_ is filled, because loop() reads it straight away.
    thread_ = std::thread([this] { loop(); });
  }
  ~X11Hotkey() override {
    char c = 0;
    while (write(wake_[1], &c, 1) < 0 && errno == EINTR) {
    }
    // The join comes before any Xlib call here: loop() uses dpy_ without a lock, so the thread
    // must have ended first.
    thread_.join();
    Window root = DefaultRootWindow(dpy_);
    for (unsigned int m : mods_) XUngrabKey(dpy_, code_, m, root);
    XCloseDisplay(dpy_);
    close(wake_[0]);
    close(wake_[1]);
  }

 private:
  void loop() {
    pollfd fds[2] = {{ConnectionNumber(dpy_), POLLIN, 0}, {wake_[0], POLLIN, 0}};
    for (;;) {
      // Drain Xlib's own queue before sleeping: events already read from the socket no longer make
      // poll() report it, and a press would sit there unnoticed.
      while (XPending(dpy_) > 0) {
        XEvent ev;
        XNextEvent(dpy_, &ev);
        if (ev.type == KeyPress && ev.xkey.keycode == code_) on_press_();
      }
      // Cleared by hand since a poll() interrupted by a signal may leave old values, which the
      // checks below would take for a wake-up.
      fds[0].revents = fds[1].revents = 0;
      int r = poll(fds, 2, -1);
      if (r < 0 && errno != EINTR) return;
      if (fds[1].revents != 0) return;
      if (fds[0].revents & (POLLERR | POLLHUP)) return;  // the X server went away
    }
  }

  Display* dpy_;
  KeyCode code_;
  std::vector<unsigned int> mods_;
  std::function<void()> on_press_;
  int wake_[2];
  std::thread thread_;
};

}  // namespace

std::expected<std::unique_ptr<GlobalHotkey>, HotkeyError> hotkey_grab_ctrl_alt(const std::string& key,
                                                                               std::function<void()> on_press) {
  const char* display_name = std::getenv("DISPLAY");
  if (!display_name || !*display_name) {
    const char* wl = std::getenv("WAYLAND_DISPLAY");
    return std::unexpected(HotkeyError{true, (wl && *wl) ? "a Wayland session offers no global key grab to X11 "
                                                            "clients without an X display"
                                                          : "no X display (DISPLAY is not set)"});
  }
  Display* dpy = XOpenDisplay(nullptr);
  if (!dpy) return std::unexpected(HotkeyError{true, std::string("cannot open X display '") + display_name + "'"});

  KeySym sym = XStringToKeysym(key.c_str());
  KeyCode code = sym == NoSymbol ? 0 : XKeysymToKeycode(dpy, sym);
  if (code == 0) {
    XCloseDisplay(dpy);
    return std::unexpected(HotkeyError{false, "no key code for '" + key + "' on this keyboard"});
  }
  // The grab must match whatever lock keys are on, so grab every combination.
  unsigned int base = ControlMask | Mod1Mask;
  unsigned int num = numlock_mask(dpy);
  std::vector<unsigned int> mods = {base, base | LockMask};
  // With Num Lock on Mod2 (16) and base 4 + 8 = 12, the masks are 12, 14, 28 and 30. A num equal
  // to LockMask would only repeat the first two.
  if (num != 0 && num != LockMask) {
    mods.push_back(base | num);
    mods.push_back(base | num | LockMask);
  }

  Window root = DefaultRootWindow(dpy);
  g_setup_display = dpy;
  g_setup_error.store(0);
  g_previous_handler = XSetErrorHandler(setup_error_handler);
  for (unsigned int m : mods) XGrabKey(dpy, code, m, root, True, GrabModeAsync, GrabModeAsync);
  XSync(dpy, False);  // a grab held by another client comes back as BadAccess here
  // Restored only after XSync, as the grab requests are buffered and their errors would otherwise
  // reach the previous handler.
  XSetErrorHandler(g_previous_handler);
  g_setup_display = nullptr;
  int err = g_setup_error.load();
  if (err != 0) {
    std::string text = x_error_text(dpy, err);
    // Some combinations may have been granted before another was refused, so all are released; a
    // partial grab is never kept.
    for (unsigned int m : mods) XUngrabKey(dpy, code, m, root);
    XCloseDisplay(dpy);
    return std::unexpected(HotkeyError{false, "the key is grabbed by another client (" + text + ")"});
  }

  int wake[2];
  if (pipe2(wake, O_CLOEXEC) != 0) {
    std::string cause = std::string("pipe: ") + std::strerror(errno);
    XCloseDisplay(dpy);
    return std::unexpected(HotkeyError{false, cause});
  }
  return std::make_unique<X11Hotkey>(dpy, code, std::move(mods), std::move(on_press), wake);
}

}  // namespace korvane
