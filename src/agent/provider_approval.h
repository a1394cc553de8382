// The operator's decision on one waiting permission request of a write
// task. An allow counts only when a card the operator approved names that
// very request and shows exactly the input the step runs with.
#pragma once
#include <optional>
#include <string>

#include "agent/card_bridge_registry.h"

namespace korvane {

struct DbState;
struct KillSwitchState;

// "delivered", "released", "paused", "fence" or "unauthorized".
std::string provider_approval_decide(CardBridgeRegistry& r, DbState& db, const KillSwitchState& ks,
                                     const std::string& request_id, bool allow,
                                     const std::optional<std::string>& card_id);

}  // namespace korvane
