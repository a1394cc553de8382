// Error reports: the system's own record of failures the operator may look at
// later (source, kind, message, how many like reports were dropped before it,
// when). Kept, counted, listed and pruned; never limited or grouped here.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "kernel/app_error.h"
#include "store/db_state.h"

namespace korvane {

// Longest stored message, in code points.
inline constexpr size_t kErrorReportMessageMax = 500;

struct ErrorReportRow {
  std::string source;
  std::string kind;
  std::string message;
  int64_t dropped_since_last = 0;
  int64_t ts = 0;
};
void to_json(Json& j, const ErrorReportRow& r);

// The message cut to its first 500 code points; a character is never split.
std::string_view error_report_cut(std::string_view message);

// Stores one report (message cut first); source and kind are kept as given.
Status db_report_error(DbState& s, std::string_view source, std::string_view kind, std::string_view message,
                       int64_t dropped_since_last, int64_t ts);
// The newest reports; the limit is brought into 1..500.
Result<std::vector<ErrorReportRow>> db_recent_error_reports(DbState& s, int64_t limit);
// Reports at or after since_ms, leaving out the practice runs' source "practice".
Result<int64_t> db_count_error_reports(DbState& s, int64_t since_ms);
// Deletes reports strictly older than before_ts; answers how many went.
Result<int64_t> db_prune_error_reports(DbState& s, int64_t before_ts);

// Start-up: reloading the web chat compose holds failed. Files one report
// (source "boot", kind "web") and ignores whether it could be stored.
void error_report_boot_compose_hold(DbState& s, const AppError& failure);

}  // namespace korvane
