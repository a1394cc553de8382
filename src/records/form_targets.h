// Desktop form-fill targets: one window identity (app name and title) and the
// labels of the fields a desktop fill may write, saved after a fixed set of
// checks, listed oldest first and deleted by id.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"
#include "kernel/app_error.h"
#include "store/db_state.h"

namespace korvane {

struct FormTargetRow {
  std::string id;
  std::string name;
  std::string app_name;
  std::string window_title;
  std::string fields_json;  // JSON text of an array of label strings
  int64_t created_ms = 0;
  bool auto_fire = false;
  int64_t fit_threshold = 0;
};
bool read_record(const Json& v, FormTargetRow& out, std::string& err);
void to_json(Json& j, const FormTargetRow& r);

// None when the row may be stored, else the reason (first failing check).
std::optional<std::string> form_target_check(const FormTargetRow& row);

Status db_save_form_target(DbState& s, const FormTargetRow& row);
Result<std::vector<FormTargetRow>> db_list_form_targets(DbState& s);
Status db_delete_form_target(DbState& s, const std::string& id);

}  // namespace korvane
