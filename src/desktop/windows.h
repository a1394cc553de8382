// Other programs' top-level windows: the list the operator chooses from,
// finding a chosen window again by its identity (app name and title), and
// captures and thumbnails of one window.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "kernel/app_error.h"
#include "platform/x11_windows.h"

namespace korvane {

using TopLevelWindow = X11Window;

struct WindowMatch {
  uint32_t id = 0;
  std::string title;
  std::string app_name;
  bool is_minimized = false;
};

// Every window of the desktop in enumeration order (topmost first); kind
// window ("window: enumeration failed: ...") when it cannot be read.
Result<std::vector<TopLevelWindow>> window_enumerate();

// Drops counter groups such as "(12)" or "[3]", then every ASCII digit, then
// folds runs of white space into one blank.
std::string window_title_normalize(std::string_view title);

// The best window for the identity, over an enumeration already made.
std::optional<WindowMatch> window_find_in(const std::vector<TopLevelWindow>& wins, std::string_view app_name,
                                          std::string_view title);
// Enumerates, then window_find_in.
Result<std::optional<WindowMatch>> window_find(std::string_view app_name, std::string_view title);

// Commands.
Result<Json> list_os_windows();
Result<Json> find_window(const std::string& app_name, const std::string& title);
Result<Json> capture_window(uint32_t id, const std::optional<std::string>& title);
Result<Json> window_thumbnail(uint32_t id);

Json window_match_json(const WindowMatch& m);

}  // namespace korvane
