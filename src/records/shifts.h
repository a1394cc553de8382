// The rota: at most one shift per staff member and day (a unique index holds
// the rule, so a second one is refused, never merged), listed by a half-open
// day range and published for a range at once.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"
#include "kernel/app_error.h"
#include "store/db_state.h"

namespace korvane {

struct ShiftRow {
  std::string id;
  std::string staff_id;
  std::string date;
  int64_t start_min = 0;
  int64_t dur = 0;
  int64_t break_min = 0;
  std::optional<std::string> note;
  std::optional<int64_t> published_at;
  int64_t created_ms = 0;
};
bool read_record(const Json& v, ShiftRow& out, std::string& err);
void to_json(Json& j, const ShiftRow& r);

Status db_save_shift(DbState& s, const ShiftRow& row);
Result<std::vector<ShiftRow>> db_list_shifts(DbState& s, const std::string& from_date, const std::string& to_date);
Status db_delete_shift(DbState& s, const std::string& id);
Status db_mark_shifts_published(DbState& s, const std::string& from_date, const std::string& to_date, int64_t at_ms);

}  // namespace korvane
