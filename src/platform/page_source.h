// What the window shows under its own scheme: one file of the interface per
// request path, handed in by whoever holds the interface (the program embeds it).
#pragma once
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace korvane {

struct ServedAsset {
  std::string key;
  std::string bytes;
  std::string mime;
  std::optional<std::string> csp;  // for HTML pages
};

// The file for a request path; nothing when there is none to show.
using PageSource = std::function<std::optional<ServedAsset>(std::string_view path)>;

}  // namespace korvane
