// The usage log: one row per model request the UI made (lane, purpose, text
// sizes, token counts, duration), read back as recent rows and as totals per
// lane and purpose over a time window. Rows are never deleted.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"
#include "kernel/app_error.h"
#include "store/db_state.h"

namespace korvane {

struct UsageEntry {
  int64_t ts = 0;
  std::string lane;  // "local", "cloud" or "embed"; the table's CHECK enforces it
  std::string purpose;
  std::optional<std::string> provider;
  std::optional<std::string> model_id;
  int64_t prompt_chars = 0;
  int64_t completion_chars = 0;
  std::optional<int64_t> prompt_tokens;
  std::optional<int64_t> completion_tokens;
  std::optional<int64_t> took_ms;
};
bool read_record(const Json& v, UsageEntry& out, std::string& err);

struct UsageLogRow {
  int64_t id = 0;
  UsageEntry e;
};
void to_json(Json& j, const UsageLogRow& r);

struct UsageSummaryRow {
  std::string lane;
  std::string purpose;
  int64_t requests = 0;
  int64_t prompt_chars = 0;
  int64_t completion_chars = 0;
};
void to_json(Json& j, const UsageSummaryRow& r);

Status db_log_usage(DbState& s, const UsageEntry& e);
// Rows at or after since_ms, newest first (later-inserted first on equal ts);
// a limit below 1 answers nothing.
Result<std::vector<UsageLogRow>> db_list_usage(DbState& s, int64_t since_ms, int64_t limit);
// Totals per lane and purpose for since_ms <= ts < until_ms (no bound when
// absent), busiest first, ties by lane then purpose in byte order.
Result<std::vector<UsageSummaryRow>> db_usage_summary(DbState& s, int64_t since_ms, std::optional<int64_t> until_ms);

}  // namespace korvane
