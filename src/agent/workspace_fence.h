// The workspace fence: whether the target of one permission request lies
// inside the task's workspace folder, and whether it would load as a mod.
#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace korvane {

struct FenceAccept {
  std::string joined;         // the target joined onto the folder, not resolved
  bool loads_as_mod = false;  // a .json file directly in the folder
};

// Nothing when refused. Only reads the file system. `path_key` marks a target
// that came from a path member (file_path, path) rather than a search member,
// and adds the strict name rules and the refusal of the coding-agent tool's
// own configuration files. Name rules apply only below the workspace.
std::optional<FenceAccept> card_bridge_path_inside(std::string_view workspace, std::string_view target, bool path_key);

}  // namespace korvane
