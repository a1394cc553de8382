// The playbook: the operator's approved answers by theme, found by the
// embedding of the theme once the re-embedding sweep has made it.
#pragma once
#include <cstdint>
#include <string>

#include "common/json.h"
#include "kernel/app_error.h"
#include "memory/cosine.h"
#include "store/db_state.h"

namespace korvane {

Result<Json> db_save_playbook_entry(DbState& s, const std::string& theme, const std::string& answer, int64_t ts);
Result<Json> db_list_playbook(DbState& s, int64_t limit);
Result<Json> db_search_playbook(DbState& s, const Blob& query, uint32_t top_k, float min_score);
Status db_delete_playbook_entry(DbState& s, int64_t id);

}  // namespace korvane
