// Other programs' windows being moved or resized with the pointer, as X11
// lets an ordinary client see it: the first change of a top-level frame
// while the first pointer button is held starts a move, the button's release
// ends it. Also the few reads the drop gesture makes when a move ends.
#pragma once
#include <cstdint>
#include <functional>
#include <string>

namespace korvane {

struct MoveWatchEvent {
  enum Kind { Start, End } kind = Start;
  uint32_t window = 0;  // the client window that moved
};

// Watches on the calling thread for as long as the X connection lives.
// Returns at once with the reason when the watch cannot be set up (no X
// display, no XInput 2.2 for raw pointer buttons). This process's own
// windows are never reported.
std::string x11_move_watch_run(const std::function<void(const MoveWatchEvent&)>& on_event);

// Reads for the drop gesture, each on a connection of its own.
bool x11_window_maximized_or_minimized(uint32_t id);
bool x11_pointer_position(int& x, int& y);
// The window's outer rectangle on screen, the window manager's frame included.
bool x11_outer_rect(uint32_t id, int& left, int& top, int& right, int& bottom);
std::string x11_window_title(uint32_t id);

}  // namespace korvane
