// Process-wide helpers every subsystem shares: the clock unit, the data
// folder and how a caller's title is tidied.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "kernel/app_error.h"

namespace korvane {

// Milliseconds since the Unix epoch; 0 for a clock set before 1970.
int64_t now_unix_ms();
// The same rule applied to a given wall-clock reading (seconds + nanoseconds).
int64_t unix_ms_from(int64_t sec, int64_t nsec);

// "$XDG_DATA_HOME/Korvane AI/data" (an absolute XDG_DATA_HOME), else
// "$HOME/.local/share/Korvane AI/data"; nothing when neither is usable.
std::optional<std::filesystem::path> data_dir_path();
// The data folder, created with its parents; kind db on failure.
Result<std::filesystem::path> ensure_data_dir();

// The title trimmed of Unicode white space and cut to 80 code points, or the
// fallback unchanged when that leaves nothing.
std::string clip_title(const std::optional<std::string>& title, const std::string& fallback);

}  // namespace korvane
