// Reads the icon a window shows in the taskbar (its _NET_WM_ICON), for tests
// of what the window manager is given.
#pragma once
#include <cstdint>
#include <optional>
#include <string>

namespace korvane::test {

// The colour at (x, y) of a window's icon, as 0xAARRGGBB; nullopt when the
// window carries no icon or the point is outside it.
std::optional<uint32_t> window_icon_pixel(unsigned long window, int x, int y);
// The same for the first visible window of this process.
std::optional<uint32_t> own_window_icon_pixel(int x, int y);

}  // namespace korvane::test
