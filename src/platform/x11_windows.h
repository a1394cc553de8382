// Other programs' top-level windows on an X11 desktop: the window manager's
// client list, each client's title, owner and state, a copy of its pixels,
// and the active window and the one under the pointer (for picking by click).
#pragma once
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

namespace korvane {

struct X11Window {
  uint32_t id = 0;        // the client window's XID
  std::string title;      // _NET_WM_NAME, else WM_NAME (invalid UTF-8 repaired)
  std::string app_name;   // WM_CLASS's class, else the owning process's executable base name
  int32_t x = 0, y = 0;   // client area, root coordinates
  uint32_t width = 0, height = 0;
  bool is_minimized = false;
  bool is_maximized = false;
  uint32_t pid = 0;       // _NET_WM_PID; 0 when the window does not say
  // The window manager's frame around the client area (_NET_FRAME_EXTENTS).
  uint32_t frame_left = 0, frame_right = 0, frame_top = 0, frame_bottom = 0;
};

// 8-bit RGBA, row by row from the top, no padding.
struct RgbaImage {
  uint32_t width = 0, height = 0;
  std::vector<uint8_t> pixels;
};

// The largest capture we copy: an 8K screen. Bigger windows are refused
// rather than allocated.
inline constexpr uint64_t kMaxCapturePixels = 7680ull * 4320ull;

// Top-level client windows, topmost first, without this process's own
// windows, the desktop, withdrawn windows, windows on another virtual
// desktop, untitled utility windows and windows with an empty frame. A
// window that vanishes while it is read is left out. The error is the
// reason text (no display, no window manager list and no readable root).
std::expected<std::vector<X11Window>, std::string> x11_list_windows();

struct CaptureFailure {
  bool unmapped = false;  // the window exists but shows no pixels (minimized)
  std::string text;
};

// A copy of the client area. Fails for a window that is gone, unmapped
// (minimized) or larger than kMaxCapturePixels.
std::expected<RgbaImage, CaptureFailure> x11_capture_window(uint32_t id);

// The active window and whether the pointer rests over it, read together.
struct X11Foreground {
  uint32_t active = 0;        // the active client; 0 when none
  uint32_t under_pointer = 0; // the client whose frame holds the pointer; 0 when none
  bool pointer_ok = false;    // the pointer position could be read
};

// One connection kept open across the polls of a pick.
class X11Session {
 public:
  X11Session();
  ~X11Session();
  X11Session(const X11Session&) = delete;
  X11Session& operator=(const X11Session&) = delete;
  bool ok() const { return dpy_ != nullptr; }
  const std::string& error() const { return error_; }
  X11Foreground foreground();

 private:
  void* dpy_ = nullptr;
  std::string error_;
};

}  // namespace korvane
