// Other programs' controls, read through the accessibility tree: the walk of
// one window's elements, the list of writable fields (uia_probe) and the
// readability report of a window (uia_read_tree).
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "kernel/app_error.h"

namespace korvane {

struct UiaWalkElement {
  std::string name;
  std::string automation_id;
  std::string value;
  int32_t control_type = 0;  // 50000 Button … 50038 Separator; 0 when unreadable
  bool has_value_pattern = false;
  bool read_only = true;
  bool password = false;
  std::shared_ptr<void> value_pattern;  // held only for a caller that writes
};

// The walk of the window's subtree, the window's own element first.
// Kind uia: "CoCreateInstance(CUIAutomation): ..." when the accessibility bus
// cannot be reached, "ElementFromHandle(<id>): ..." when the window has no
// accessible counterpart.
Result<std::vector<UiaWalkElement>> uia_find_all(uint32_t window_id, bool keep_patterns);
inline Result<std::vector<UiaWalkElement>> uia_read_elements(uint32_t window_id) {
  return uia_find_all(window_id, false);
}

// Why the window's accessible counterpart cannot be told apart from another
// window of its program with the same title; nothing when it can (or when
// the window cannot be reached at all, which the walk reports itself).
std::optional<std::string> uia_window_ambiguity(uint32_t window_id);

// The control type's name ("Edit", or "Type" and the id for others).
std::string uia_type_name(int32_t control_type);

// Elements with a value pattern, numbered in walk order.
Json uia_probe_json(const std::vector<UiaWalkElement>& elements);
// The outline, counts, histogram and verdict.
Json uia_scan_report(const std::vector<UiaWalkElement>& elements);

// Commands.
Result<Json> uia_probe(uint32_t window_id);
Result<Json> uia_read_tree(uint32_t window_id);

}  // namespace korvane
