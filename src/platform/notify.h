// Desktop notifications through the freedesktop notification service on the
// session bus.
#pragma once
#include <expected>
#include <optional>
#include <string>

namespace korvane {

struct DesktopNotification {
  std::string app_name;                  // the sending application's name
  std::string desktop_entry;             // its .desktop file id, without ".desktop"
  std::string title;                     // plain text; markup is escaped here
  std::string body;                      // plain text; markup is escaped here
  std::optional<std::string> icon_path;  // an image file shown as the sender's icon
};

// Shows one notification. On failure, the notification system's error text.
std::expected<void, std::string> notify_show(const DesktopNotification& n);

}  // namespace korvane
