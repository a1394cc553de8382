// The act door: turns an approved card into one native action. act_approve
// derives the approved action from the card's frozen payload and mints a
// token for it; act_fire fires the one action that needs no outside system,
// the no-op, which only records itself. It refuses rather than guesses.
#pragma once
#include <cstdint>
#include <optional>
#include <string>

#include "cards/action_canon.h"
#include "cards/action_token.h"
#include "cards/kernel_dispatch.h"
#include "cards/kill_switch.h"
#include "common/json.h"
#include "kernel/app_error.h"
#include "store/db_state.h"

namespace korvane {

// The columns of a card the act door uses.
struct ActCard {
  std::string status;
  std::string title;
  std::string source_kind;
  std::string source_ref;
  std::optional<std::string> payload_json;
};

// One query under the store lock; nothing when no row has the id.
Result<std::optional<ActCard>> act_door_read_card(DbState& db, const std::string& card_id);

struct DerivedAction {
  std::string lane;
  std::string canon;
};

// The lane and canonical text of the approved action for an intent ("type",
// "clear", "send", "fill" or "fire"), from the frozen payload
// {handler, handlerPayload}; a refusal of kind act, or the canon builder's own.
Result<DerivedAction> act_door_derive_action(const std::string& card_id, const std::string& title,
                                             const std::optional<std::string>& payload_json,
                                             const std::string& intent);

// A kernel failure as the act door's refusal.
AppError act_door_kernel_refusal(const KernelError& e);

// Mints a token for the approved card's action in the given window.
Result<std::string> act_approve(DbState& db, ActionTokenStore& tokens, const std::string& card_id, uint32_t window_id,
                                const std::string& intent);

struct ActFireReply {
  bool ok = true;
  std::string lane;
};
void to_json(Json& j, const ActFireReply& r);

// Fires a no-op card's action with a token act_approve minted for it.
Result<ActFireReply> act_fire(KillSwitchState& ks, DbState& db, ActionTokenStore& tokens, const std::string& card_id,
                              const std::string& token, uint32_t window_id);

}  // namespace korvane
