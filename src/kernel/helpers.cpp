/*
 * Stateless helpers that read the clock and environment, find or create the data folder, and tidy
 * titles.
 */
#include "kernel/helpers.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <system_error>

#include "common/utf8.h"

namespace korvane {

int64_t unix_ms_from(int64_t sec, int64_t nsec) {
  if (sec < 0) return 0;
  // The division truncates: 1 s and 999999999 ns give 1999.
  return sec * 1000 + nsec / 1000000;
}

int64_t now_unix_ms() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return unix_ms_from(ts.tv_sec, ts.tv_nsec);
}

std::optional<std::filesystem::path> data_dir_path() {
  std::filesystem::path base;
  const char* xdg = std::getenv("XDG_DATA_HOME");
  // A relative path is passed over, here and for HOME, so the folder does not depend on the
  // working directory.
  if (xdg && *xdg && xdg[0] == '/') {
    base = xdg;
  } else {
    const char* home = std::getenv("HOME");
    if (!home || !*home || home[0] != '/') return std::nullopt;
    base = std::filesystem::path(home) / ".local" / "share";
  }
  return base / "Korvane AI" / "data";
}

Result<std::filesystem::path> ensure_data_dir() {
  auto p = data_dir_path();
  if (!p) return fail(AppError::db("no platform data dir"));
  std::error_code ec;
  std::filesystem::create_directories(*p, ec);
  // An error is let pass if the folder exists after all, for instance because another process made
  // it meanwhile.
  if (ec && !std::filesystem::is_directory(*p)) {
    return fail(AppError::db("create data dir failed: " + ec.message()));
  }
  return *p;
}

std::string clip_title(const std::optional<std::string>& title, const std::string& fallback) {
  if (title) {
    std::string_view cut = utf8_head(trim_unicode_space(*title), 80);
    if (!cut.empty()) return std::string(cut);
  }
  return fallback;
}

}  // namespace korvane
