// Adopting another program's window by dropping it onto the main window:
// while another window is moved with the pointer the interface hears its
// title, when the move ends it hears that, and when the pointer is then over
// the main window it hears which window was dropped there.
#pragma once
#include <cstdint>
#include <functional>
#include <string>

#include "kernel/app_handle.h"

namespace korvane {

inline constexpr const char* kDropInstallingLine = "[korvane-harness] window-drop hook installing (drop-adopt gesture)";

// What the gesture reads and where its events go; the desktop's by default.
struct DropEnv {
  std::function<bool(uint32_t main)> main_maximized_or_minimized;
  std::function<bool(int& x, int& y)> pointer;
  std::function<bool(uint32_t main, int& l, int& t, int& r, int& b)> main_rect;
  std::function<std::string(uint32_t window)> title_of;
};
DropEnv drop_env_desktop();

// A title as the gesture reports it: at most 511 UTF-16 units.
std::string window_title_cut(const std::string& title);

// One move event for the gesture. app null or main 0: nothing happens.
void window_drop_event(AppHandle* app, uint32_t main, bool start, uint32_t window, const DropEnv& env);

// Start-up: keeps the handle and the main window's id (first call only) and
// starts the watch on a thread of its own; a watch that cannot be set up
// writes one line to standard error and the gesture stays off.
void window_drop_install(AppHandle* app, uint32_t main_window_id);

}  // namespace korvane
