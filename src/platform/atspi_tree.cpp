#include "platform/atspi_tree.h"

#include <atspi/atspi.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>
#include <utility>

#include "common/json.h"
#include "common/utf8.h"
#include "platform/process.h"

namespace korvane {

std::string a11y_no_answer_text() {
  return "the program did not answer within " + std::to_string(kA11yCallLimitMs) + " ms (it may be busy or frozen)";
}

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

using Clock = std::chrono::steady_clock;

// The library reports a call that ran out of time like any other failed
// call; the time a step took tells that the program did not answer.
bool out_of_time(Clock::time_point t0) {
  return Clock::now() - t0 >= std::chrono::milliseconds(kA11yCallLimitMs);
}

bool blank(const std::string& s) { return trim_unicode_space(s).empty(); }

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

// The names of the elements that label this one, joined by blanks.
std::string label_text(AtspiAccessible* acc) {
  GError* err = nullptr;
  GArray* rels = atspi_accessible_get_relation_set(acc, &err);
  if (err) g_clear_error(&err);
  if (!rels) return "";
  std::string out;
  for (guint i = 0; i < rels->len; ++i) {
    AtspiRelation* r = g_array_index(rels, AtspiRelation*, i);
    if (atspi_relation_get_relation_type(r) == ATSPI_RELATION_LABELLED_BY) {
      for (gint k = 0; k < atspi_relation_get_n_targets(r); ++k) {
        AtspiAccessible* label = atspi_relation_get_target(r, k);
        if (!label) continue;
        std::string name = take(atspi_accessible_get_name(label, &err));
        if (err) g_clear_error(&err);
        g_object_unref(label);
        std::string_view t = trim_unicode_space(name);
        if (t.empty()) continue;
        if (!out.empty()) out += ' ';
        out += t;
      }
    }
    g_object_unref(r);
  }
  g_array_free(rels, TRUE);
  return out;
}

std::optional<AtspiRect> extents_of(AtspiAccessible* acc);

bool labels_something(AtspiAccessible* label) {
  GError* err = nullptr;
  GArray* rels = atspi_accessible_get_relation_set(label, &err);
  if (err) g_clear_error(&err);
  if (!rels) return false;
  bool labels = false;
  for (guint i = 0; i < rels->len; ++i) {
    AtspiRelation* r = g_array_index(rels, AtspiRelation*, i);
    labels = labels || atspi_relation_get_relation_type(r) == ATSPI_RELATION_LABEL_FOR;
    g_object_unref(r);
  }
  g_array_free(rels, TRUE);
  return labels;
}

// The text of the plain label beside a field that no label names: the
// nearest label of the same parent on the field's row, to its left, that
// labels nothing else. Dialogs are laid out this way without tying the two.
std::string beside_label_text(AtspiAccessible* acc) {
  auto t0 = Clock::now();  // a program that stops answering ends the search
  auto me = extents_of(acc);
  if (!me || me->width <= 0 || me->height <= 0) return "";
  GError* err = nullptr;
  AtspiAccessible* parent = atspi_accessible_get_parent(acc, &err);
  if (err) g_clear_error(&err);
  if (!parent) return "";
  std::string best;
  int64_t best_right = INT64_MIN;
  gint n = atspi_accessible_get_child_count(parent, &err);
  if (err) g_clear_error(&err);
  for (gint i = 0; i < n && !out_of_time(t0); ++i) {
    AtspiAccessible* c = atspi_accessible_get_child_at_index(parent, i, &err);
    if (err) g_clear_error(&err);
    if (!c) continue;
    AtspiRole role = atspi_accessible_get_role(c, &err);
    if (err) g_clear_error(&err);
    if (role == ATSPI_ROLE_LABEL && !labels_something(c)) {
      auto r = extents_of(c);
      int64_t right = r ? int64_t(r->x) + r->width : INT64_MIN;
      bool same_row = r && r->y < me->y + me->height && me->y < r->y + r->height;
      if (same_row && right <= me->x && right > best_right) {
        std::string name = take(atspi_accessible_get_name(c, &err));
        if (err) g_clear_error(&err);
        std::string_view t = trim_unicode_space(name);
        if (!t.empty()) {
          best = t;
          best_right = right;
        }
      }
    }
    g_object_unref(c);
  }
  g_object_unref(parent);
  return best;
}

// The hint an empty field shows in place of a label.
std::string placeholder_of(AtspiAccessible* acc) {
  GError* err = nullptr;
  GHashTable* attrs = atspi_accessible_get_attributes(acc, &err);
  if (err) g_clear_error(&err);
  if (!attrs) return "";
  auto* v = static_cast<const char*>(g_hash_table_lookup(attrs, "placeholder-text"));
  std::string out = v ? utf8_repair(v) : "";
  g_hash_table_unref(attrs);
  return out;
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
    // A field seldom names itself: the label beside it does, through the
    // labelled-by relation, or a plain label beside it that is not tied to
    // it; a field with no label at all may show a hint.
    if (blank(e.name)) e.name = label_text(acc);
    if (blank(e.name)) e.name = beside_label_text(acc);
    if (blank(e.name)) e.name = placeholder_of(acc);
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

// False when the program stopped answering; the walk then ends.
bool walk(AtspiAccessible* acc, int depth, bool keep, std::set<std::string>& seen, std::vector<A11yElement>& out) {
  if (!seen.insert(key_of(acc)).second) return true;
  auto t0 = Clock::now();
  out.push_back(read_element(acc, keep));
  if (out_of_time(t0)) return false;
  if (depth >= kMaxDepth) return true;
  GError* err = nullptr;
  t0 = Clock::now();
  gint n = atspi_accessible_get_child_count(acc, &err);
  if (err) {
    g_error_free(err);
    return !out_of_time(t0);
  }
  for (gint i = 0; i < n; ++i) {
    t0 = Clock::now();
    AtspiAccessible* child = atspi_accessible_get_child_at_index(acc, i, &err);
    if (err) {
      g_clear_error(&err);
      if (out_of_time(t0)) return false;
      continue;  // an element that cannot be fetched is left out
    }
    if (!child) continue;
    bool going = walk(child, depth + 1, keep, seen, out);
    g_object_unref(child);
    if (!going) return false;
  }
  return true;
}

std::optional<AtspiRect> extents_of(AtspiAccessible* acc) {
  AtspiComponent* c = atspi_accessible_get_component_iface(acc);
  if (!c) return std::nullopt;
  GError* err = nullptr;
  AtspiRect* r = atspi_component_get_extents(c, ATSPI_COORD_TYPE_SCREEN, &err);
  g_object_unref(c);
  if (err) g_error_free(err);
  if (!r) return std::nullopt;
  AtspiRect out = *r;
  g_free(r);
  return out;
}

// Toolkits report a top-level window's extents with the window manager's
// frame (GTK) or without it.
bool same_place(const AtspiRect& r, const A11yWindowRef& w) {
  auto eq = [&](int64_t x, int64_t y, int64_t width, int64_t height) {
    return r.x == x && r.y == y && r.width == width && r.height == height;
  };
  return eq(w.x, w.y, w.width, w.height) ||
         eq(int64_t(w.x) - w.frame_left, int64_t(w.y) - w.frame_top, int64_t(w.width) + w.frame_left + w.frame_right,
            int64_t(w.height) + w.frame_top + w.frame_bottom);
}

void unref_all(std::vector<AtspiAccessible*>& v) {
  for (auto* a : v) g_object_unref(a);
  v.clear();
}

// The accessible window that shows the X window; the caller unrefs it. With
// `placed`, even a single window of that title must be at the window's place:
// a second window of the title that names itself otherwise leaves one name
// match, and that one may be the other window.
std::expected<AtspiAccessible*, A11yFailure> find_frame(const A11yWindowRef& w, bool placed) {
  if (atspi_init() > 1) return std::unexpected(A11yFailure{A11yFailure::Init, "the accessibility bus is not reachable"});
  // Without a limit of our own, the library waits up to 15 s on a program
  // it has only just seen, all that time holding the one lock of this layer.
  static std::once_flag limit;
  std::call_once(limit, [] { atspi_set_timeout(kA11yCallLimitMs, 0); });
  if (w.pid == 0) return std::unexpected(A11yFailure{A11yFailure::Window, "the window does not name its process"});
  AtspiAccessible* desktop = atspi_get_desktop(0);
  if (!desktop) return std::unexpected(A11yFailure{A11yFailure::Init, "no accessibility desktop"});
  GError* err = nullptr;
  gint apps = atspi_accessible_get_child_count(desktop, &err);
  if (err) {
    g_object_unref(desktop);
    return std::unexpected(A11yFailure{A11yFailure::Init, error_text(err, "the desktop cannot be read")});
  }
  std::vector<AtspiAccessible*> named;  // windows of the program with that title
  bool app_seen = false, stalled = false;
  for (gint i = 0; i < apps && !app_seen; ++i) {
    AtspiAccessible* app = atspi_accessible_get_child_at_index(desktop, i, &err);
    if (err || !app) {
      g_clear_error(&err);
      continue;
    }
    guint app_pid = atspi_accessible_get_process_id(app, &err);
    if (err || app_pid != w.pid) {
      g_clear_error(&err);
      g_object_unref(app);
      continue;
    }
    app_seen = true;
    auto t0 = Clock::now();
    gint n = atspi_accessible_get_child_count(app, &err);
    if (err) g_clear_error(&err);
    stalled = out_of_time(t0);
    for (gint k = 0; k < n && !stalled; ++k) {
      t0 = Clock::now();
      AtspiAccessible* win = atspi_accessible_get_child_at_index(app, k, &err);
      if (err || !win) {
        g_clear_error(&err);
        stalled = out_of_time(t0);
        continue;
      }
      std::string name = take(atspi_accessible_get_name(win, &err));
      if (err) g_clear_error(&err);
      stalled = out_of_time(t0);
      if (name == w.title) {
        named.push_back(win);
      } else {
        g_object_unref(win);
      }
    }
    g_object_unref(app);
  }
  g_object_unref(desktop);
  if (stalled) {
    unref_all(named);
    return std::unexpected(A11yFailure{A11yFailure::NoAnswer, a11y_no_answer_text()});
  }
  if (named.empty()) {
    return std::unexpected(A11yFailure{A11yFailure::Window, app_seen ? "the program shows no accessible window titled \"" +
                                                                           w.title + "\""
                                                                     : "process " + std::to_string(w.pid) +
                                                                           " is not on the accessibility bus"});
  }
  if (named.size() == 1 && !placed) return named[0];
  // Several windows of one title, or a write: only the place on screen tells
  // them apart.
  AtspiAccessible* found = nullptr;
  size_t matches = 0;
  for (auto* win : named) {
    auto t0 = Clock::now();
    auto r = extents_of(win);
    if (out_of_time(t0)) {
      unref_all(named);
      return std::unexpected(A11yFailure{A11yFailure::NoAnswer, a11y_no_answer_text()});
    }
    if (r && same_place(*r, w)) {
      found = win;
      ++matches;
    }
  }
  if (matches != 1 && named.size() == 1) {
    unref_all(named);
    return std::unexpected(A11yFailure{A11yFailure::Ambiguous, "the program's one accessible window titled \"" + w.title +
                                                                   "\" is not at this window's place"});
  }
  if (matches != 1) {
    std::string count = std::to_string(named.size());
    unref_all(named);
    return std::unexpected(A11yFailure{
        A11yFailure::Ambiguous,
        matches == 0 ? "the program shows " + count + " windows titled \"" + w.title + "\" and none is at this window's place"
                     : "the program shows " + count + " windows titled \"" + w.title + "\" and " +
                           std::to_string(matches) + " of them are at this window's place"});
  }
  g_object_ref(found);
  unref_all(named);
  return found;
}


std::expected<std::vector<A11yElement>, A11yFailure> local_walk(const A11yWindowRef& window, bool keep_handles) {
  std::lock_guard lk(lib_mu());
  // Handles are kept only for writing, and a write must land in this very window.
  auto frame = find_frame(window, keep_handles);
  if (!frame) return std::unexpected(std::move(frame.error()));
  std::vector<A11yElement> out;
  std::set<std::string> seen;
  bool answered = walk(*frame, 0, keep_handles, seen, out);
  g_object_unref(*frame);
  if (!answered) return std::unexpected(A11yFailure{A11yFailure::NoAnswer, a11y_no_answer_text()});
  return out;
}

std::expected<void, A11yFailure> local_resolve(const A11yWindowRef& window) {
  std::lock_guard lk(lib_mu());
  auto frame = find_frame(window, true);
  if (!frame) return std::unexpected(std::move(frame.error()));
  g_object_unref(*frame);
  return {};
}

std::expected<void, std::string> local_set_text(const std::shared_ptr<void>& handle, const std::string& value) {
  std::lock_guard lk(lib_mu());
  auto* acc = static_cast<AtspiAccessible*>(handle.get());
  AtspiEditableText* et = acc ? atspi_accessible_get_editable_text_iface(acc) : nullptr;
  if (!et) return std::unexpected(std::string("the element offers no editable text"));
  GError* err = nullptr;
  auto t0 = Clock::now();
  gboolean ok = atspi_editable_text_set_text_contents(et, value.c_str(), &err);
  g_object_unref(et);
  if (err) {
    std::string text = error_text(err, "set failed");
    return std::unexpected(out_of_time(t0) ? a11y_no_answer_text() : text);
  }
  if (!ok) return std::unexpected(std::string("the program refused the text"));
  return {};
}

std::expected<std::string, std::string> local_get_text(const std::shared_ptr<void>& handle) {
  std::lock_guard lk(lib_mu());
  auto* acc = static_cast<AtspiAccessible*>(handle.get());
  AtspiText* t = acc ? atspi_accessible_get_text_iface(acc) : nullptr;
  if (!t) return std::unexpected(std::string("the element offers no text"));
  GError* err = nullptr;
  auto t0 = Clock::now();
  gchar* s = atspi_text_get_text(t, 0, -1, &err);
  g_object_unref(t);
  if (err) {
    if (s) g_free(s);
    std::string text = error_text(err, "read failed");
    return std::unexpected(out_of_time(t0) ? a11y_no_answer_text() : text);
  }
  std::string out = take(s);
  // A field whose window closed answers an empty text without an error.
  AtspiStateSet* ss = atspi_accessible_get_state_set(acc);
  bool gone = ss && atspi_state_set_contains(ss, ATSPI_STATE_DEFUNCT);
  if (ss) g_object_unref(ss);
  if (gone) return std::unexpected(std::string("the field is gone: its window was closed"));
  return out;
}


// ---- the helper process: serves the calls above, one request a line

const char* step_name(A11yFailure::Step s) {
  switch (s) {
    case A11yFailure::Init:
      return "init";
    case A11yFailure::Ambiguous:
      return "ambiguous";
    case A11yFailure::NoAnswer:
      return "no-answer";
    default:
      return "window";
  }
}

A11yFailure::Step step_of(const std::string& s) {
  if (s == "init") return A11yFailure::Init;
  if (s == "ambiguous") return A11yFailure::Ambiguous;
  if (s == "no-answer") return A11yFailure::NoAnswer;
  return A11yFailure::Window;
}

Json window_json(const A11yWindowRef& w) {
  return Json{{"pid", w.pid},
              {"title", w.title},
              {"x", w.x},
              {"y", w.y},
              {"width", w.width},
              {"height", w.height},
              {"frame", Json::array({w.frame_left, w.frame_right, w.frame_top, w.frame_bottom})}};
}

std::optional<A11yWindowRef> window_of(const Json& j) {
  try {
    A11yWindowRef w;
    w.pid = j.at("pid").get<uint32_t>();
    w.title = j.at("title").get<std::string>();
    w.x = j.at("x").get<int32_t>();
    w.y = j.at("y").get<int32_t>();
    w.width = j.at("width").get<uint32_t>();
    w.height = j.at("height").get<uint32_t>();
    const Json& f = j.at("frame");
    w.frame_left = f.at(0).get<uint32_t>();
    w.frame_right = f.at(1).get<uint32_t>();
    w.frame_top = f.at(2).get<uint32_t>();
    w.frame_bottom = f.at(3).get<uint32_t>();
    return w;
  } catch (const Json::exception&) {
    return std::nullopt;
  }
}

Json failure_json(const A11yFailure& f) { return Json{{"ok", false}, {"step", step_name(f.step)}, {"text", f.text}}; }

// The helper's answer to one request; handles keeps the elements a caller
// may write to, by the number it was told.
Json serve_one(const Json& req, std::map<uint64_t, std::shared_ptr<void>>& handles, uint64_t& next_handle) {
  if (req.contains("release") && req["release"].is_array()) {
    for (const auto& id : req["release"])
      if (id.is_number_unsigned()) handles.erase(id.get<uint64_t>());
  }
  const std::string op = req.value("op", "");
  if (op == "walk" || op == "resolve") {
    auto w = window_of(req.value("window", Json::object()));
    if (!w) return Json{{"ok", false}, {"step", "init"}, {"text", "unreadable request"}};
    if (op == "resolve") {
      auto r = local_resolve(*w);
      return r ? Json{{"ok", true}} : failure_json(r.error());
    }
    auto r = local_walk(*w, req.value("keep", false));
    if (!r) return failure_json(r.error());
    Json els = Json::array();
    for (auto& e : *r) {
      uint64_t id = 0;
      if (e.handle) {
        id = next_handle++;
        handles[id] = std::move(e.handle);
      }
      els.push_back(Json::array({e.name, e.accessible_id, e.value, static_cast<int>(e.role), e.editable_text, e.read_only,
                                 e.password, id}));
    }
    return Json{{"ok", true}, {"elements", std::move(els)}};
  }
  if (op == "set" || op == "get") {
    auto it = handles.find(req.value("handle", uint64_t{0}));
    if (it == handles.end()) return Json{{"ok", false}, {"text", "the element is no longer held"}};
    if (op == "set") {
      auto r = local_set_text(it->second, req.value("value", ""));
      return r ? Json{{"ok", true}} : Json{{"ok", false}, {"text", r.error()}};
    }
    auto r = local_get_text(it->second);
    return r ? Json{{"ok", true}, {"text", *r}} : Json{{"ok", false}, {"text", r.error()}};
  }
  return Json{{"ok", false}, {"step", "init"}, {"text", "unknown request"}};
}

// ---- the program's side: one helper process, one conversation at a time

using std::chrono::milliseconds;

// A walk of a program that answers goes on as long as the tree is big; a
// program that does not answer ends it within the call limit. This limit only
// catches a helper that itself stopped.
constexpr milliseconds kWalkLimit{120'000};
constexpr milliseconds kFieldLimit{3 * kA11yCallLimitMs + 2'000};

struct HelperRef {
  uint64_t generation = 0;
  uint64_t id = 0;
};

struct Answer {
  Json reply;
  uint64_t generation = 0;  // of the helper that gave it: its element numbers are its own
};

class Helper {
 public:
  // The answer, or the failure text; restarted once when it had died. A
  // request about a held element is sent only to the helper that handed the
  // element out: a restarted one numbers other elements the same way.
  std::expected<Answer, A11yFailure> call(Json req, milliseconds limit, bool retry, const HelperRef* held = nullptr) {
    std::lock_guard lk(mu_);
    for (int attempt = 0;; ++attempt) {
      if (held) {
        if (sock_ < 0 || held->generation != generation_) {
          return std::unexpected(
              A11yFailure{A11yFailure::Window, "the element is gone: the accessibility helper was restarted"});
        }
        req["handle"] = held->id;
      }
      if (sock_ < 0) {
        if (auto started = start(); !started) return std::unexpected(A11yFailure{A11yFailure::Init, started.error()});
      }
      req["release"] = take_releases();
      auto r = exchange(req, limit);
      if (r) return Answer{std::move(*r), generation_};
      if (r.error().step == A11yFailure::NoAnswer || !retry || attempt > 0) return std::unexpected(std::move(r.error()));
    }
  }
  void release(const HelperRef& ref) {
    std::lock_guard lk(rel_mu_);
    releases_.push_back(ref);
  }

 private:
  std::expected<void, std::string> start() {
    std::error_code ec;
    auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return std::unexpected("the program's own path is unknown: " + ec.message());
    const auto path = self.parent_path() / "korvane-a11y";
    if (::access(path.c_str(), X_OK) != 0) return std::unexpected("the accessibility helper is missing: " + path.string());
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return std::unexpected(std::strerror(errno));
    SpawnSpec spec;
    spec.program = path.string();
    spec.env = env_pick({"DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "AT_SPI_BUS_ADDRESS", "XDG_RUNTIME_DIR", "HOME", "PATH",
                         "LANG", "LC_ALL", "XAUTHORITY", "WAYLAND_DISPLAY"});
    spec.fds = {{0, fds[1]}, {1, fds[1]}, {2, 2}};
    auto child = process_spawn(spec);
    ::close(fds[1]);
    if (!child) {
      ::close(fds[0]);
      return std::unexpected("the accessibility helper did not start: " + child.error());
    }
    job_assign_handle(*child);
    child_ = std::move(*child);
    sock_ = fds[0];
    buf_.clear();
    ++generation_;
    return {};
  }
  void stop() {
    if (sock_ >= 0) ::close(sock_);
    sock_ = -1;
    if (child_.valid()) {
      (void)child_.kill_group();
      child_.release();
    }
  }
  Json take_releases() {
    std::lock_guard lk(rel_mu_);
    Json ids = Json::array();
    for (const auto& r : releases_)
      if (r.generation == generation_) ids.push_back(r.id);
    releases_.clear();
    return ids;
  }
  std::expected<Json, A11yFailure> exchange(const Json& req, milliseconds limit) {
    auto gone = [&](const std::string& why) {
      stop();
      return std::unexpected(A11yFailure{A11yFailure::Init, "the accessibility helper " + why});
    };
    std::string line = json_dump(req) + "\n";
    for (size_t sent = 0; sent < line.size();) {
      ssize_t n = ::send(sock_, line.data() + sent, line.size() - sent, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return gone("stopped");
      sent += static_cast<size_t>(n);
    }
    const auto deadline = Clock::now() + limit;
    size_t nl;
    while ((nl = buf_.find('\n')) == std::string::npos) {
      auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) {
        stop();
        return std::unexpected(A11yFailure{A11yFailure::NoAnswer, "the accessibility helper did not answer within " +
                                                                      std::to_string(limit.count() / 1000) +
                                                                      " s and was restarted"});
      }
      pollfd p{sock_, POLLIN, 0};
      int ready = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left, 1'000)));
      if (ready < 0 && errno != EINTR) return gone("stopped");
      if (ready <= 0) continue;
      char chunk[65536];
      ssize_t n = ::recv(sock_, chunk, sizeof chunk, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return gone("stopped");
      buf_.append(chunk, static_cast<size_t>(n));
    }
    auto reply = json_parse(std::string_view(buf_).substr(0, nl));
    buf_.erase(0, nl + 1);
    if (!reply || !reply->is_object()) return gone("answered something unreadable");
    return std::move(*reply);
  }

  std::mutex mu_;  // the one conversation with the helper
  ChildProcess child_;
  int sock_ = -1;
  std::string buf_;
  uint64_t generation_ = 0;
  std::mutex rel_mu_;
  std::vector<HelperRef> releases_;
};

Helper& helper() {
  static Helper* h = new Helper();  // lives as long as the process: handles may outlast statics
  return *h;
}

A11yFailure reply_failure(const Json& r) {
  return A11yFailure{step_of(r.value("step", "window")), r.value("text", std::string("the accessibility helper failed"))};
}

std::shared_ptr<void> remote_handle(uint64_t generation, uint64_t id) {
  return std::shared_ptr<void>(new HelperRef{generation, id}, [](void* p) {
    auto* ref = static_cast<HelperRef*>(p);
    helper().release(*ref);
    delete ref;
  });
}

// The helper's reference to the element, or why there is none.
std::expected<const HelperRef*, std::string> held_ref(const std::shared_ptr<void>& handle) {
  auto* ref = static_cast<const HelperRef*>(handle.get());
  if (!ref) return std::unexpected(std::string("the element offers no editable text"));
  return ref;
}

}  // namespace

int a11y_helper_serve(std::istream& in, std::ostream& out) {
  std::map<uint64_t, std::shared_ptr<void>> handles;
  uint64_t next_handle = 1;
  std::string line;
  while (std::getline(in, line)) {
    auto req = json_parse(line);
    Json reply = req && req->is_object() ? serve_one(*req, handles, next_handle)
                                         : Json{{"ok", false}, {"step", "init"}, {"text", "unreadable request"}};
    out << json_dump(reply) << '\n' << std::flush;
  }
  return 0;
}

std::expected<std::vector<A11yElement>, A11yFailure> a11y_walk(const A11yWindowRef& window, bool keep_handles) {
  auto r = helper().call(Json{{"op", "walk"}, {"window", window_json(window)}, {"keep", keep_handles}}, kWalkLimit, true);
  if (!r) return std::unexpected(std::move(r.error()));
  if (!r->reply.value("ok", false)) return std::unexpected(reply_failure(r->reply));
  std::vector<A11yElement> out;
  try {
    for (const auto& e : r->reply.at("elements")) {
      A11yElement el;
      el.name = e.at(0).get<std::string>();
      el.accessible_id = e.at(1).get<std::string>();
      el.value = e.at(2).get<std::string>();
      el.role = static_cast<A11yRole>(e.at(3).get<int>());
      el.editable_text = e.at(4).get<bool>();
      el.read_only = e.at(5).get<bool>();
      el.password = e.at(6).get<bool>();
      if (uint64_t id = e.at(7).get<uint64_t>(); id != 0) el.handle = remote_handle(r->generation, id);
      out.push_back(std::move(el));
    }
  } catch (const Json::exception&) {
    return std::unexpected(A11yFailure{A11yFailure::Init, "the accessibility helper answered something unreadable"});
  }
  return out;
}

std::expected<void, A11yFailure> a11y_resolve(const A11yWindowRef& window) {
  auto r = helper().call(Json{{"op", "resolve"}, {"window", window_json(window)}}, kWalkLimit, true);
  if (!r) return std::unexpected(std::move(r.error()));
  if (!r->reply.value("ok", false)) return std::unexpected(reply_failure(r->reply));
  return {};
}

std::expected<void, std::string> a11y_set_text(const std::shared_ptr<void>& handle, const std::string& value) {
  auto ref = held_ref(handle);
  if (!ref) return std::unexpected(ref.error());
  auto r = helper().call(Json{{"op", "set"}, {"value", value}}, kFieldLimit, false, *ref);
  if (!r) return std::unexpected(r.error().text);
  if (!r->reply.value("ok", false)) return std::unexpected(r->reply.value("text", std::string("set failed")));
  return {};
}

std::expected<std::string, std::string> a11y_get_text(const std::shared_ptr<void>& handle) {
  auto ref = held_ref(handle);
  if (!ref) return std::unexpected(ref.error());
  auto r = helper().call(Json{{"op", "get"}}, kFieldLimit, false, *ref);
  if (!r) return std::unexpected(r.error().text);
  if (!r->reply.value("ok", false)) return std::unexpected(r->reply.value("text", std::string("read failed")));
  return r->reply.value("text", std::string());
}

}  // namespace korvane
