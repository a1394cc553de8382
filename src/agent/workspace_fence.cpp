#include "agent/workspace_fence.h"

#include <sys/stat.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <vector>

#include "common/files.h"
#include "common/plain_text.h"
#include "common/utf8.h"

namespace korvane {

namespace {

// Splits on '/', dropping empty and inner "." names but keeping a leading
// ".", so that the caller can refuse it (std::filesystem would fold it away).
std::vector<std::string> components(std::string_view p, bool& leading_dot) {
  std::vector<std::string> out;
  leading_dot = false;
  size_t i = 0;
  bool first = true;
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view name = p.substr(i, j - i);
    if (name == "." && first) leading_dot = true;
    if (!name.empty() && name != ".") out.emplace_back(name);
    if (!name.empty()) first = false;
    i = j + 1;
  }
  return out;
}

std::string join(const std::vector<std::string>& names, size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s += "/" + names[i];
  return s.empty() ? "/" : s;
}

std::optional<std::string> real(const std::string& p) {
  char buf[PATH_MAX];
  if (!::realpath(p.c_str(), buf)) return std::nullopt;
  return std::string(buf);
}

// Names the coding-agent tool reads as its own configuration when it runs in
// a folder: settings that can run commands or redirect it, its instructions
// and its server list; and git's own, a file of which can point the tool at
// any repository on the computer. A task may never write them, at any
// depth, in any letter case (a case-insensitive file system would read them
// too).
bool tool_config_name(std::string_view name) {
  const std::string upper = ascii_upper(name);
  for (const char* protected_name : {".CLAUDE", ".CLAUDE.JSON", ".MCP.JSON", "CLAUDE.MD", "CLAUDE.LOCAL.MD", ".GIT"})
    if (upper == protected_name) return true;
  return false;
}

bool name_refused(std::string_view name, bool path_key) {
  if (!utf8_valid(name)) return true;
  // On this system '\' is part of a name; a rule reading it as a separator
  // would misjudge where such a file lands.
  if (name.find('\\') != std::string_view::npos) return true;
  // A name that shows something other than what is written, or breaks a line.
  if (has_hidden_or_breaking_char(name)) return true;
  if (!path_key) return false;
  if (tool_config_name(name)) return true;
  if (name.back() == '.' || name.back() == ' ') return true;
  if (name.find(':') != std::string_view::npos) return true;
  return is_reserved_device_name(ascii_upper(trim_unicode_space(name.substr(0, name.find('.')))));
}

bool under(const std::vector<std::string>& path, const std::vector<std::string>& folder) {
  if (path.size() < folder.size()) return false;
  for (size_t i = 0; i < folder.size(); ++i)
    if (path[i] != folder[i]) return false;
  return true;
}

// The names of path below folder: all of them when path does not start with
// folder.
size_t below(const std::vector<std::string>& path, const std::vector<std::string>& folder) {
  return under(path, folder) ? folder.size() : 0;
}

bool any_refused(const std::vector<std::string>& names, size_t from, bool path_key) {
  for (size_t i = from; i < names.size(); ++i)
    if (name_refused(names[i], path_key)) return true;
  return false;
}

}  // namespace

std::optional<FenceAccept> card_bridge_path_inside(std::string_view workspace, std::string_view target, bool path_key) {
  std::string joined = !target.empty() && target.front() == '/' ? std::string(target)
                                                                 : std::string(workspace) + "/" + std::string(target);
  bool leading_dot = false;
  auto names = components(joined, leading_dot);
  if (leading_dot) return std::nullopt;
  for (const auto& n : names) {
    if (n == "..") return std::nullopt;
  }
  auto folder_real = real(std::string(workspace));
  if (!folder_real) return std::nullopt;
  bool dot = false;
  auto folder = components(*folder_real, dot);
  // The name rules judge what the task names, not where the operator keeps
  // the workspace: a folder under /srv/con must still take files.
  auto folder_given = components(workspace, dot);
  if (any_refused(names, std::max(below(names, folder_given), below(names, folder)), path_key)) return std::nullopt;

  // Resolve as far as the path exists, then append the missing names.
  size_t n = names.size();
  std::optional<std::string> base;
  while (!(base = real(join(names, n)))) {
    if (n == 0) return std::nullopt;
    // A link that cannot be resolved (its target missing) would be followed
    // when the file is written, to wherever it points.
    struct stat lst{};
    if (lstat(join(names, n).c_str(), &lst) == 0 && S_ISLNK(lst.st_mode)) return std::nullopt;
    --n;
  }
  auto resolved = components(*base, dot);
  const bool whole_existed = n == names.size();
  for (size_t i = n; i < names.size(); ++i) resolved.push_back(names[i]);
  if (!under(resolved, folder)) return std::nullopt;
  // A link inside may lead to the tool's configuration under another name.
  if (path_key) {
    for (size_t i = folder.size(); i < resolved.size(); ++i)
      if (tool_config_name(resolved[i])) return std::nullopt;
  }

  if (whole_existed) {
    struct stat st{};
    if (stat(base->c_str(), &st) != 0) return std::nullopt;
    if (S_ISREG(st.st_mode) && st.st_nlink != 1) return std::nullopt;
  }

  FenceAccept accept{joined, false};
  if (!resolved.empty() && resolved.size() == folder.size() + 1) {
    const std::string& last = resolved.back();
    size_t dotpos = last.rfind('.');
    if (dotpos != std::string::npos && dotpos != 0) accept.loads_as_mod = ascii_upper(last.substr(dotpos + 1)) == "JSON";
  }
  return accept;
}

}  // namespace korvane
