#include "platform/notify.h"

#include <libnotify/notify.h>

namespace korvane {

namespace {

// Servers may render the body (and some the title) as markup; the texts are
// the caller's plain words, so every markup character is escaped.
std::string escape(const std::string& s) {
  gchar* e = g_markup_escape_text(s.c_str(), static_cast<gssize>(s.size()));
  std::string out = e ? e : "";
  g_free(e);
  return out;
}

}  // namespace

std::expected<void, std::string> notify_show(const DesktopNotification& n) {
  if (!notify_is_initted() && !notify_init(n.app_name.c_str())) {
    return std::unexpected(std::string("the notification library could not start"));
  }
  std::string title = escape(n.title), body = escape(n.body);
  NotifyNotification* note =
      notify_notification_new(title.c_str(), body.c_str(), n.icon_path ? n.icon_path->c_str() : nullptr);
  if (!note) return std::unexpected(std::string("the notification could not be built"));
  if (!n.desktop_entry.empty()) {
    notify_notification_set_hint(note, "desktop-entry", g_variant_new_string(n.desktop_entry.c_str()));
  }
  GError* err = nullptr;
  gboolean shown = notify_notification_show(note, &err);
  std::string cause;
  if (!shown) cause = err && err->message ? err->message : "the notification service did not accept it";
  if (err) g_error_free(err);
  g_object_unref(note);
  if (!shown) return std::unexpected(cause);
  return {};
}

}  // namespace korvane
