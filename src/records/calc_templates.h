// Calculation templates: the starting points of new sheets, a text with named
// parameters the interface fills in; stored, fetched, listed and deleted.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"
#include "kernel/app_error.h"
#include "store/db_state.h"

namespace korvane {

struct CalcTemplateRow {
  std::string id;
  std::string name;
  std::string body;
  std::string params;  // the parameters' JSON text; an array itself is refused
  std::optional<std::string> category;
  std::optional<std::string> icon;
  std::string origin;
  int64_t created_ms = 0;
  int64_t updated_ms = 0;
};
bool read_record(const Json& v, CalcTemplateRow& out, std::string& err);
void to_json(Json& j, const CalcTemplateRow& r);

Status db_save_calc_template(DbState& s, const CalcTemplateRow& row);
Result<std::optional<CalcTemplateRow>> db_get_calc_template(DbState& s, const std::string& id);
Result<std::vector<CalcTemplateRow>> db_list_calc_templates(DbState& s, int64_t limit);
Status db_delete_calc_template(DbState& s, const std::string& id);

}  // namespace korvane
