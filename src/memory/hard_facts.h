// Hard facts: the operator's exact key/value facts about the business.
#pragma once
#include <optional>
#include <string>

#include "common/json.h"
#include "kernel/app_error.h"
#include "store/db_state.h"

namespace korvane {

Status db_set_hard_fact(DbState& s, const std::string& key, const std::string& value,
                        const std::optional<std::string>& source);
Result<Json> db_list_hard_facts(DbState& s);
Status db_delete_hard_fact(DbState& s, const std::string& key);

}  // namespace korvane
