// The browser build for machines without the system browser: downloaded
// once into the browser folder, checked against a digest pinned in the
// program before anything is unpacked, and refused when none is pinned.
#pragma once
#include <filesystem>
#include <string>

#include "kernel/app_error.h"
#include "webchat/web_browser_state.h"

namespace korvane {

inline constexpr const char* kBrowserBuildVersion = "149.0.7827.22";

// The executable of the installed build (cft/chrome-linux64/chrome),
// installing it first when missing. `wanted` is the browser program that
// was not found on PATH, named in the refusal.
Result<std::filesystem::path> web_install_browser(const std::filesystem::path& browser_dir,
                                                  const WebLaunchConfig& cfg, const std::string& wanted);

}  // namespace korvane
