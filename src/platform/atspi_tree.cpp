#include "platform/atspi_tree.h"

#include <atspi/atspi.h>

#include <cstdlib>
#include <mutex>
#include <set>
#include <string_view>
#include <utility>

#include "common/utf8.h"

namespace korvane {

namespace {

// The accessibility client library keeps one connection and is not safe for
// concurrent use: every call into it holds this lock.
std::recursive_mutex& lib_mu() {
  static std::recursive_mutex mu;
  return mu;
}

constexpr int kMaxDepth = 64;

std::string take(gchar* s) {
  if (!s) return "";
  std::string out = utf8_repair(s);
  g_free(s);
  return out;
}

std::string error_text(GError* err, const char* fallback) {
  if (!err) return fallback;
  std::string t = err->message ? err->message : fallback;
  g_error_free(err);
  return t;
}

A11yRole role_of(AtspiRole r) {
  switch (r) {
    case ATSPI_ROLE_PUSH_BUTTON:
      return A11yRole::Button;
    case ATSPI_ROLE_CALENDAR:
      return A11yRole::Calendar;
    case ATSPI_ROLE_CHECK_BOX:
    case ATSPI_ROLE_TOGGLE_BUTTON:
      return A11yRole::CheckBox;
    case ATSPI_ROLE_COMBO_BOX:
      return A11yRole::ComboBox;
    case ATSPI_ROLE_TEXT:
    case ATSPI_ROLE_ENTRY:
    case ATSPI_ROLE_PASSWORD_TEXT:
    case ATSPI_ROLE_EDITBAR:
      return A11yRole::Edit;
    case ATSPI_ROLE_LINK:
      return A11yRole::Hyperlink;
    case ATSPI_ROLE_IMAGE:
    case ATSPI_ROLE_ICON:
      return A11yRole::Image;
    case ATSPI_ROLE_LIST_ITEM:
      return A11yRole::ListItem;
    case ATSPI_ROLE_LIST:
    case ATSPI_ROLE_LIST_BOX:
      return A11yRole::List;
    case ATSPI_ROLE_MENU:
      return A11yRole::Menu;
    case ATSPI_ROLE_MENU_BAR:
      return A11yRole::MenuBar;
    case ATSPI_ROLE_MENU_ITEM:
    case ATSPI_ROLE_CHECK_MENU_ITEM:
    case ATSPI_ROLE_RADIO_MENU_ITEM:
    case ATSPI_ROLE_TEAROFF_MENU_ITEM:
      return A11yRole::MenuItem;
    case ATSPI_ROLE_PROGRESS_BAR:
      return A11yRole::ProgressBar;
    case ATSPI_ROLE_RADIO_BUTTON:
      return A11yRole::RadioButton;
    case ATSPI_ROLE_SCROLL_BAR:
      return A11yRole::ScrollBar;
    case ATSPI_ROLE_SLIDER:
      return A11yRole::Slider;
    case ATSPI_ROLE_SPIN_BUTTON:
      return A11yRole::Spinner;
    case ATSPI_ROLE_STATUS_BAR:
      return A11yRole::StatusBar;
    case ATSPI_ROLE_PAGE_TAB_LIST:
      return A11yRole::Tab;
    case ATSPI_ROLE_PAGE_TAB:
      return A11yRole::TabItem;
    case ATSPI_ROLE_LABEL:
    case ATSPI_ROLE_STATIC:
    case ATSPI_ROLE_CAPTION:
    case ATSPI_ROLE_HEADING:
    case ATSPI_ROLE_PARAGRAPH:
      return A11yRole::Text;
    case ATSPI_ROLE_TOOL_BAR:
      return A11yRole::ToolBar;
    case ATSPI_ROLE_TOOL_TIP:
      return A11yRole::ToolTip;
    case ATSPI_ROLE_TREE:
    case ATSPI_ROLE_TREE_TABLE:
      return A11yRole::Tree;
    case ATSPI_ROLE_TREE_ITEM:
      return A11yRole::TreeItem;
    case ATSPI_ROLE_GROUPING:
    case ATSPI_ROLE_FORM:
    case ATSPI_ROLE_SECTION:
      return A11yRole::Group;
    case ATSPI_ROLE_TABLE_CELL:
    case ATSPI_ROLE_TABLE_ROW:
      return A11yRole::DataItem;
    case ATSPI_ROLE_DOCUMENT_FRAME:
    case ATSPI_ROLE_DOCUMENT_WEB:
    case ATSPI_ROLE_DOCUMENT_TEXT:
    case ATSPI_ROLE_DOCUMENT_EMAIL:
    case ATSPI_ROLE_DOCUMENT_PRESENTATION:
    case ATSPI_ROLE_DOCUMENT_SPREADSHEET:
      return A11yRole::Document;
    case ATSPI_ROLE_FRAME:
    case ATSPI_ROLE_WINDOW:
    case ATSPI_ROLE_DIALOG:
    case ATSPI_ROLE_ALERT:
    case ATSPI_ROLE_FILE_CHOOSER:
      return A11yRole::Window;
    case ATSPI_ROLE_PANEL:
    case ATSPI_ROLE_FILLER:
    case ATSPI_ROLE_SCROLL_PANE:
    case ATSPI_ROLE_VIEWPORT:
    case ATSPI_ROLE_SPLIT_PANE:
    case ATSPI_ROLE_LAYERED_PANE:
    case ATSPI_ROLE_ROOT_PANE:
    case ATSPI_ROLE_GLASS_PANE:
    case ATSPI_ROLE_INTERNAL_FRAME:
    case ATSPI_ROLE_DESKTOP_FRAME:
      return A11yRole::Pane;
    case ATSPI_ROLE_HEADER:
      return A11yRole::Header;
    case ATSPI_ROLE_TABLE_COLUMN_HEADER:
    case ATSPI_ROLE_TABLE_ROW_HEADER:
    case ATSPI_ROLE_COLUMN_HEADER:
    case ATSPI_ROLE_ROW_HEADER:
      return A11yRole::HeaderItem;
    case ATSPI_ROLE_TABLE:
      return A11yRole::Table;
    case ATSPI_ROLE_SEPARATOR:
      return A11yRole::Separator;
    case ATSPI_ROLE_INVALID:
      return A11yRole::Unreadable;
    default:
      return A11yRole::Custom;
  }
}

std::shared_ptr<void> hold(AtspiAccessible* acc) {
  g_object_ref(acc);
  return std::shared_ptr<void>(acc, [](void* p) {
    std::lock_guard lk(lib_mu());
    g_object_unref(p);
  });
}

// The element's text through the text interface; empty when unreadable.
std::string text_of(AtspiAccessible* acc) {
  AtspiText* t = atspi_accessible_get_text_iface(acc);
  if (!t) return "";
  GError* err = nullptr;
  std::string s = take(atspi_text_get_text(t, 0, -1, &err));
  if (err) g_error_free(err);
  g_object_unref(t);
  return s;
}

A11yElement read_element(AtspiAccessible* acc, bool keep) {
  A11yElement e;
  GError* err = nullptr;
  e.name = take(atspi_accessible_get_name(acc, &err));
  if (err) g_clear_error(&err);
  e.accessible_id = take(atspi_accessible_get_accessible_id(acc, &err));
  if (err) g_clear_error(&err);
  AtspiRole role = atspi_accessible_get_role(acc, &err);
  if (err) {
    g_clear_error(&err);
    role = ATSPI_ROLE_INVALID;
  }
  e.role = role_of(role);
  e.password = role == ATSPI_ROLE_PASSWORD_TEXT;
  AtspiEditableText* et = atspi_accessible_get_editable_text_iface(acc);
  if (et) {
    e.editable_text = true;
    g_object_unref(et);
    AtspiStateSet* ss = atspi_accessible_get_state_set(acc);
    if (ss) {
      e.read_only = !atspi_state_set_contains(ss, ATSPI_STATE_EDITABLE) ||
                    atspi_state_set_contains(ss, ATSPI_STATE_READ_ONLY);
      g_object_unref(ss);
    }
    if (!e.password) e.value = text_of(acc);
    if (keep) e.handle = hold(acc);
  }
  return e;
}

// A stable key of an accessible: its bus name and object path.
std::string key_of(AtspiAccessible* acc) {
  AtspiObject* o = ATSPI_OBJECT(acc);
  std::string k = o->app && o->app->bus_name ? o->app->bus_name : "";
  k += '\n';
  if (o->path) k += o->path;
  return k;
}

void walk(AtspiAccessible* acc, int depth, bool keep, std::set<std::string>& seen, std::vector<A11yElement>& out) {
  if (!seen.insert(key_of(acc)).second) return;
  out.push_back(read_element(acc, keep));
  if (depth >= kMaxDepth) return;
  GError* err = nullptr;
  gint n = atspi_accessible_get_child_count(acc, &err);
  if (err) {
    g_error_free(err);
    return;
  }
  for (gint i = 0; i < n; ++i) {
    AtspiAccessible* child = atspi_accessible_get_child_at_index(acc, i, &err);
    if (err) {
      g_clear_error(&err);
      continue;  // an element that cannot be fetched is left out
    }
    if (!child) continue;
    walk(child, depth + 1, keep, seen, out);
    g_object_unref(child);
  }
}

bool extents_match(AtspiAccessible* acc, int32_t x, int32_t y, uint32_t w, uint32_t h) {
  AtspiComponent* c = atspi_accessible_get_component_iface(acc);
  if (!c) return false;
  GError* err = nullptr;
  AtspiRect* r = atspi_component_get_extents(c, ATSPI_COORD_TYPE_SCREEN, &err);
  g_object_unref(c);
  if (err) g_error_free(err);
  if (!r) return false;
  bool m = r->x == x && r->y == y && r->width == static_cast<gint>(w) && r->height == static_cast<gint>(h);
  g_free(r);
  return m;
}

}  // namespace

std::expected<std::vector<A11yElement>, A11yFailure> a11y_walk(uint32_t pid, const std::string& title, int32_t x,
                                                                int32_t y, uint32_t width, uint32_t height,
                                                                bool keep_handles) {
  std::lock_guard lk(lib_mu());
  if (atspi_init() > 1) return std::unexpected(A11yFailure{A11yFailure::Init, "the accessibility bus is not reachable"});
  if (pid == 0) return std::unexpected(A11yFailure{A11yFailure::Window, "the window does not name its process"});
  AtspiAccessible* desktop = atspi_get_desktop(0);
  if (!desktop) return std::unexpected(A11yFailure{A11yFailure::Init, "no accessibility desktop"});
  GError* err = nullptr;
  gint apps = atspi_accessible_get_child_count(desktop, &err);
  if (err) {
    g_object_unref(desktop);
    return std::unexpected(A11yFailure{A11yFailure::Init, error_text(err, "the desktop cannot be read")});
  }
  AtspiAccessible* frame = nullptr;
  bool app_seen = false;
  for (gint i = 0; i < apps && !frame; ++i) {
    AtspiAccessible* app = atspi_accessible_get_child_at_index(desktop, i, &err);
    if (err || !app) {
      g_clear_error(&err);
      continue;
    }
    guint app_pid = atspi_accessible_get_process_id(app, &err);
    if (err || app_pid != pid) {
      g_clear_error(&err);
      g_object_unref(app);
      continue;
    }
    app_seen = true;
    gint n = atspi_accessible_get_child_count(app, &err);
    if (err) g_clear_error(&err);
    AtspiAccessible* first = nullptr;
    for (gint k = 0; k < n; ++k) {
      AtspiAccessible* win = atspi_accessible_get_child_at_index(app, k, &err);
      if (err || !win) {
        g_clear_error(&err);
        continue;
      }
      std::string name = take(atspi_accessible_get_name(win, &err));
      if (err) g_clear_error(&err);
      if (name != title) {
        g_object_unref(win);
        continue;
      }
      if (extents_match(win, x, y, width, height)) {
        if (first) g_object_unref(first);
        first = nullptr;
        frame = win;
        break;
      }
      if (!first) {
        first = win;
      } else {
        g_object_unref(win);
      }
    }
    if (!frame) frame = first;
    g_object_unref(app);
  }
  g_object_unref(desktop);
  if (!frame) {
    return std::unexpected(A11yFailure{A11yFailure::Window, app_seen ? "the program shows no accessible window titled \"" + title + "\""
                                                                     : "process " + std::to_string(pid) +
                                                                           " is not on the accessibility bus"});
  }
  std::vector<A11yElement> out;
  std::set<std::string> seen;
  walk(frame, 0, keep_handles, seen, out);
  g_object_unref(frame);
  return out;
}

std::expected<void, std::string> a11y_set_text(const std::shared_ptr<void>& handle, const std::string& value) {
  std::lock_guard lk(lib_mu());
  auto* acc = static_cast<AtspiAccessible*>(handle.get());
  AtspiEditableText* et = acc ? atspi_accessible_get_editable_text_iface(acc) : nullptr;
  if (!et) return std::unexpected(std::string("the element offers no editable text"));
  GError* err = nullptr;
  gboolean ok = atspi_editable_text_set_text_contents(et, value.c_str(), &err);
  g_object_unref(et);
  if (err) return std::unexpected(error_text(err, "set failed"));
  if (!ok) return std::unexpected(std::string("the program refused the text"));
  return {};
}

std::expected<std::string, std::string> a11y_get_text(const std::shared_ptr<void>& handle) {
  std::lock_guard lk(lib_mu());
  auto* acc = static_cast<AtspiAccessible*>(handle.get());
  AtspiText* t = acc ? atspi_accessible_get_text_iface(acc) : nullptr;
  if (!t) return std::unexpected(std::string("the element offers no text"));
  GError* err = nullptr;
  gchar* s = atspi_text_get_text(t, 0, -1, &err);
  g_object_unref(t);
  if (err) {
    if (s) g_free(s);
    return std::unexpected(error_text(err, "read failed"));
  }
  return take(s);
}

}  // namespace korvane
