// The operator's decision statistics read back from card_decisions: the
// acceptance rate per capability, and the verdict carried into memory.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "common/json.h"
#include "kernel/app_error.h"
#include "store/db_state.h"

namespace korvane {

struct AcceptedRateRow {
  std::string capability;
  int64_t decided = 0;
  int64_t approved = 0;
  int64_t approved_unedited = 0;
  bool practice = false;
};
void to_json(Json& j, const AcceptedRateRow& r);

// Decisions at or after since_ms grouped by capability and practice flag,
// most decisions first.
Result<std::vector<AcceptedRateRow>> db_accepted_rate(DbState& s, int64_t since_ms);
// Marks the episode with the card's latest decision ("accepted", "edited" or
// "rejected"); answers whether an episode row changed.
Result<bool> db_annotate_episode(DbState& s, const std::string& episode_id, const std::string& card_id);

}  // namespace korvane
