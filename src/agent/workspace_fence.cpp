#include "agent/workspace_fence.h"

#include <sys/stat.h>

#include <climits>
#include <cstdlib>
#include <vector>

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

bool reserved_device(std::string_view name) {
  static const char* const kNames[] = {
      "CON",  "PRN",  "AUX",  "NUL",  "COM1", "COM2", "COM3", "COM4", "COM5",       "COM6",
      "COM7", "COM8", "COM9", "COM\xC2\xB9", "COM\xC2\xB2", "COM\xC2\xB3", "LPT1", "LPT2",
      "LPT3", "LPT4", "LPT5", "LPT6", "LPT7", "LPT8", "LPT9", "LPT\xC2\xB9", "LPT\xC2\xB2", "LPT\xC2\xB3"};
  std::string stem(trim_unicode_space(name.substr(0, name.find('.'))));
  for (char& c : stem)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  for (const char* n : kNames)
    if (stem == n) return true;
  return false;
}

bool name_refused(std::string_view name, bool path_key) {
  if (!utf8_valid(name)) return true;
  // On this system '\' is part of a name; a rule reading it as a separator
  // would misjudge where such a file lands.
  if (name.find('\\') != std::string_view::npos) return true;
  if (!path_key) return false;
  if (name.back() == '.' || name.back() == ' ') return true;
  if (name.find(':') != std::string_view::npos) return true;
  return reserved_device(name);
}

bool under(const std::vector<std::string>& path, const std::vector<std::string>& folder) {
  if (path.size() < folder.size()) return false;
  for (size_t i = 0; i < folder.size(); ++i)
    if (path[i] != folder[i]) return false;
  return true;
}

}  // namespace

bool is_json_extension(std::string_view ext) {
  if (ext.size() != 4) return false;
  for (size_t i = 0; i < 4; ++i) {
    char c = ext[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != "json"[i]) return false;
  }
  return true;
}

std::optional<FenceAccept> card_bridge_path_inside(std::string_view workspace, std::string_view target, bool path_key) {
  std::string joined = !target.empty() && target.front() == '/' ? std::string(target)
                                                                 : std::string(workspace) + "/" + std::string(target);
  bool leading_dot = false;
  auto names = components(joined, leading_dot);
  if (leading_dot) return std::nullopt;
  for (const auto& n : names) {
    if (n == "..") return std::nullopt;
  }
  for (const auto& n : names) {
    if (name_refused(n, path_key)) return std::nullopt;
  }
  auto folder_real = real(std::string(workspace));
  if (!folder_real) return std::nullopt;
  bool dot = false;
  auto folder = components(*folder_real, dot);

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

  if (whole_existed) {
    struct stat st{};
    if (stat(base->c_str(), &st) != 0) return std::nullopt;
    if (S_ISREG(st.st_mode) && st.st_nlink != 1) return std::nullopt;
  }

  FenceAccept accept{joined, false};
  if (!resolved.empty() && resolved.size() == folder.size() + 1) {
    const std::string& last = resolved.back();
    size_t dotpos = last.rfind('.');
    if (dotpos != std::string::npos && dotpos != 0) accept.loads_as_mod = is_json_extension(last.substr(dotpos + 1));
  }
  return accept;
}

}  // namespace korvane
