// Opening a folder or file in the desktop's own program (xdg-open). The path
// travels as one argv element, never through a shell; the launcher is not
// waited for and is reaped in the background.
#pragma once
#include <expected>
#include <string>

namespace korvane {

inline constexpr const char* kXdgOpen = "/usr/bin/xdg-open";

// Starts `program path` detached (its own session). Fails with the system's
// error text when it cannot be started.
std::expected<void, std::string> open_path_with(const std::string& program, const std::string& path);
// open_path_with(kXdgOpen, path).
std::expected<void, std::string> open_path(const std::string& path);

}  // namespace korvane
