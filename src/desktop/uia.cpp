/*
 * Turns one window of another program into a flat list of its controls and reports on that list. A
 * window id is looked up among the top-level windows, then the window's process, title and
 * geometry lead to its accessible counterpart, whose elements are converted in walk order. The two
 * commands at the end each make a fresh walk and pass it to a function that only builds Json from
 * the list. Nothing is kept between calls.
 */
#include "desktop/uia.h"

#include <algorithm>
#include <map>
#include <optional>

#include "common/utf8.h"
#include "platform/atspi_tree.h"
#include "platform/x11_windows.h"

namespace korvane {

namespace {

AppError uia(std::string m) { return AppError::of(ErrorKind::Uia, std::move(m)); }

bool blank(std::string_view s) { return trim_unicode_space(s).empty(); }

// The position in this table is the control type id minus 50000, so 50004 is "Edit". Reordering or
// shortening it breaks uia_type_name, whose upper bound of 50038 is the last of these 39 entries.
constexpr const char* kTypeNames[] = {
    "Button",   "Calendar", "CheckBox",  "ComboBox",    "Edit",      "Hyperlink", "Image",       "ListItem",
    "List",     "Menu",     "MenuBar",   "MenuItem",    "ProgressBar", "RadioButton", "ScrollBar", "Slider",
    "Spinner",  "StatusBar", "Tab",      "TabItem",     "Text",      "ToolBar",   "ToolTip",     "Tree",
    "TreeItem", "Custom",   "Group",     "Thumb",       "DataGrid",  "DataItem",  "Document",    "SplitButton",
    "Window",   "Pane",     "Header",    "HeaderItem",  "Table",     "TitleBar",  "Separator"};

// The platform's roles are declared in the same order as the ids 50000 up.
int32_t control_type_of(A11yRole r) {
  if (r == A11yRole::Unreadable) return 0;
  // Role value 1 becomes 50000 and 5 becomes 50004, which is why Unreadable has to be answered
  // before this sum.
  return 50000 + static_cast<int32_t>(r) - 1;
}

// The ids of Custom, Group, Document and Pane, which the report counts as opaque when they have no
// name.
bool opaque_type(int32_t t) { return t == 50025 || t == 50026 || t == 50030 || t == 50033; }

}  // namespace

std::string uia_type_name(int32_t t) {
  if (t >= 50000 && t <= 50038) return kTypeNames[t - 50000];
  return "Type" + std::to_string(t);
}

namespace {

A11yWindowRef window_ref(const X11Window& w) {
  return A11yWindowRef{w.pid,       w.title,          w.x,         w.y,          w.width,
                       w.height,    w.frame_left,     w.frame_right, w.frame_top, w.frame_bottom};
}

struct Target {
  X11Window window;
  // Set when another window of the program with that title has the same
  // place and size: only the place links a window to its accessible
  // counterpart, so neither can be told apart.
  std::optional<std::string> twin;
};

// The window of that id among the top-level windows, or the walk's error.
Result<Target> window_of(uint32_t window_id, const std::string& at) {
  auto wins = x11_list_windows();
  if (!wins) return fail(uia(at + wins.error()));
  for (auto& cand : *wins) {
    if (cand.id != window_id) continue;
    // The count includes the candidate itself, so 1 means it is alone and 2 or more means it has a
    // twin.
    size_t same = 0;
    for (const auto& o : *wins) {
      same += o.pid == cand.pid && o.title == cand.title && o.x == cand.x && o.y == cand.y && o.width == cand.width &&
              o.height == cand.height;
    }
    // The move comes after the comparison loop, which still reads the candidate's title from the
    // list.
    Target t{std::move(cand), std::nullopt};
    if (same > 1) {
      t.twin = "the program shows " + std::to_string(same) + " windows titled \"" + t.window.title +
               "\" with the same place and size";
    }
    return t;
  }
  return fail(uia(at + "no such top-level window"));
}

AppError walk_error(const A11yFailure& f, const std::string& at) {
  // Init means the accessibility bus could not be reached, so the message leaves out the window
  // prefix.
  if (f.step == A11yFailure::Init) return uia("CoCreateInstance(CUIAutomation): " + f.text);
  return uia(at + f.text);
}

}  // namespace

std::optional<std::string> uia_window_ambiguity(uint32_t window_id) {
  auto w = window_of(window_id, "");
  if (!w) return std::nullopt;
  if (w->twin) return w->twin;
  auto r = a11y_resolve(window_ref(w->window));
  // Other failures are answered as nothing, so an empty answer does not prove that the window can
  // be walked.
  if (!r && r.error().step == A11yFailure::Ambiguous) return r.error().text;
  return std::nullopt;
}

Result<std::vector<UiaWalkElement>> uia_find_all(uint32_t window_id, bool keep_patterns) {
  const std::string at = "ElementFromHandle(" + std::to_string(window_id) + "): ";
  auto w = window_of(window_id, at);
  if (!w) return fail(std::move(w.error()));
  if (w->twin) return fail(uia(at + *w->twin));
  auto walked = a11y_walk(window_ref(w->window), keep_patterns);
  if (!walked) return fail(walk_error(walked.error(), at));
  std::vector<UiaWalkElement> out;
  out.reserve(walked->size());
  for (auto& e : *walked) {
    UiaWalkElement u;
    u.name = std::move(e.name);
    u.automation_id = std::move(e.accessible_id);
    u.value = std::move(e.value);
    u.control_type = control_type_of(e.role);
    u.has_value_pattern = e.editable_text;
    u.read_only = e.read_only;
    u.password = e.password;
    u.value_pattern = std::move(e.handle);
    out.push_back(std::move(u));
  }
  return out;
}

// The index counts listed elements only, not walk positions: a Button without the pattern followed
// by two Edits with it gives 0 and 1. Read-only elements are listed too, marked by their flag.
Json uia_probe_json(const std::vector<UiaWalkElement>& elements) {
  Json out = Json::array();
  uint32_t index = 0;
  for (const auto& e : elements) {
    if (!e.has_value_pattern) continue;
    out.push_back(Json{{"index", index++},
                       {"name", e.name},
                       {"automation_id", e.automation_id},
                       {"control_type", e.control_type},
                       {"read_only", e.read_only},
                       {"value", e.value}});
  }
  return out;
}

Json uia_scan_report(const std::vector<UiaWalkElement>& elements) {
  uint32_t total = static_cast<uint32_t>(elements.size()), named = 0, with_value = 0, settable = 0, opaque = 0;
  std::map<std::string, uint32_t> histogram;
  std::string ascii;
  bool first_line = true;
  for (const auto& e : elements) {
    std::string type = uia_type_name(e.control_type);
    ++histogram[type];
    bool has_name = !blank(e.name), has_value = !blank(e.value);
    if (has_name) ++named;
    if (e.has_value_pattern) {
      ++with_value;
      if (!e.read_only) ++settable;
    }
    // An unnamed element of these types without a value is left out of the outline but still
    // counts in the total and the histogram.
    if (opaque_type(e.control_type) && !has_name) {
      ++opaque;
      if (!has_value) continue;
    }
    std::string line = "<" + type + ">";
    if (has_name) line += " \"" + std::string(trim_unicode_space(e.name)) + "\"";
    if (has_value) line += " = " + std::string(trim_unicode_space(e.value));
    if (!first_line) ascii += "\n";
    ascii += line;
    first_line = false;
  }
  std::vector<std::pair<std::string, uint32_t>> pairs(histogram.begin(), histogram.end());
  // Highest count first, equal counts by name: Text 5, Edit 3 and Button 3 come out as Text,
  // Button, Edit. Only the first 12 are reported.
  std::stable_sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) {
    if (a.second != b.second) return a.second > b.second;
    return a.first < b.first;
  });
  Json hist = Json::array();
  for (size_t i = 0; i < pairs.size() && i < 12; ++i) hist.push_back(pairs[i].first + ":" + std::to_string(pairs[i].second));
  std::string verdict = "opaque";
  // Testing for 8 elements first also keeps an empty list from dividing by zero. With one value
  // pattern, 4 named of 10 is 0.4 and rich, while 5 named of 20 is 0.25 and only partial.
  if (total >= 8 && static_cast<float>(named) / static_cast<float>(total) >= 0.3f && with_value >= 1) {
    verdict = "rich";
  } else if (named >= 5 && total >= 4) {
    verdict = "partial";
  }
  return Json{{"ascii", ascii},
              {"total_elements", total},
              {"named_elements", named},
              {"value_pattern_elements", with_value},
              {"settable_elements", settable},
              {"opaque_elements", opaque},
              {"control_type_histogram", hist},
              {"verdict", verdict}};
}

Result<Json> uia_probe(uint32_t window_id) {
  auto els = uia_read_elements(window_id);
  if (!els) return fail(std::move(els.error()));
  return uia_probe_json(*els);
}

Result<Json> uia_read_tree(uint32_t window_id) {
  auto els = uia_read_elements(window_id);
  if (!els) return fail(std::move(els.error()));
  return uia_scan_report(*els);
}

}  // namespace korvane
