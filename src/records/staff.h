// The roster: the people who work shifts, saved whole by the caller's id and
// never deleted (a person leaves by an end date).
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"
#include "kernel/app_error.h"
#include "store/db_state.h"

namespace korvane {

struct StaffRow {
  std::string id;
  std::string display_name;
  std::optional<std::string> standing_availability;
  std::optional<int64_t> weekly_hours_target;
  std::optional<std::string> note;
  std::optional<std::string> active_from;
  std::optional<std::string> active_to;
  int64_t created_ms = 0;
};
bool read_record(const Json& v, StaffRow& out, std::string& err);
void to_json(Json& j, const StaffRow& r);

Status db_save_staff(DbState& s, const StaffRow& row);
// Current people first, then those with an end date; each group by name, byte order.
Result<std::vector<StaffRow>> db_list_staff(DbState& s);

}  // namespace korvane
