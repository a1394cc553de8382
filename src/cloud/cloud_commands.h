// The two cloud commands: one chat completion, and the model listing that
// also proves a key (its first page costs no tokens).
#pragma once
#include <string>
#include <vector>

#include "cards/kill_switch.h"
#include "cloud/cloud_answers.h"
#include "store/db_state.h"

namespace korvane {

inline constexpr int kCloudModelsPageLimit = 32;

Result<Json> cloud_complete(KillSwitchState& ks, DbState& db, const std::string& provider, const std::string& model,
                            const CloudCompleteRequest& payload);
Result<Json> cloud_models_list(KillSwitchState& ks, DbState& db, const std::string& provider);

}  // namespace korvane
