// Calculation sheets: named texts the calculator evaluates; the core only
// stores them by the caller's id and lists the most recently changed first.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"
#include "kernel/app_error.h"
#include "store/db_state.h"

namespace korvane {

struct CalcRow {
  std::string id;
  std::string name;
  std::string body;
  std::optional<std::string> folder;
  std::optional<std::string> tags;
  bool pinned = false;
  std::optional<std::string> source_template_id;
  int64_t created_ms = 0;
  int64_t updated_ms = 0;
};
bool read_record(const Json& v, CalcRow& out, std::string& err);
void to_json(Json& j, const CalcRow& r);

Status db_save_calc(DbState& s, const CalcRow& row);
Result<std::optional<CalcRow>> db_get_calc(DbState& s, const std::string& id);
Result<std::vector<CalcRow>> db_list_calc(DbState& s, int64_t limit);
Status db_delete_calc(DbState& s, const std::string& id);

}  // namespace korvane
