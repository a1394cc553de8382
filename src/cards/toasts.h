// New-card notifications: the desktop notification the interface asks for
// when cards wait in Approvals, and the start-up work that lets the desktop
// show it under the program's name and icon (the icon file and a .desktop
// entry in the user's applications folder).
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "kernel/app_error.h"

namespace korvane {

// The .desktop file id the notifications are shown under.
inline constexpr const char* kDesktopAppId = "org.korvane.Korvane";
inline constexpr const char* kToastIconFile = "toast-icon.png";

// Nothing when pending < 1; otherwise one notification with the given or
// default title and body. Kind db, "notification failed: ..." when the
// notification system refuses it.
Status notify_new_cards(int64_t pending, const std::optional<std::string>& title,
                        const std::optional<std::string>& body);

// The built-in 128x128 RGBA icon as PNG bytes.
std::string toast_icon_png();
// Writes the icon into the data folder unless a file of that name is there;
// every failure is ignored.
void toast_icon_install();
// Writes (or rewrites) the program's .desktop entry in the XDG applications
// folder. On failure, a text naming the failed step.
std::optional<std::string> toast_shortcut_register();
// The program path as the entry's Exec value: quoted, with the characters
// that stay special inside quotes escaped and '%' doubled, then written as a
// desktop-entry string (backslashes doubled).
std::string desktop_entry_exec(const std::string& program_path);
// The desktop entry's path: "<XDG data home>/applications/<id>.desktop".
std::optional<std::filesystem::path> toast_desktop_entry_path();

// Start-up's last step: a detached thread that installs the icon, then the
// entry, logging a failure of the latter.
void toast_setup_thread_start();

}  // namespace korvane
