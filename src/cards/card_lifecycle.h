// The operator's doors to the card kernel: propose, approve, decide and
// retire a card, plus the generic write path for writes that are no
// lifecycle transition. Approval goes only through card_approve.
#pragma once
#include <string>

#include "cards/card_record.h"
#include "kernel/app_error.h"
#include "store/db_state.h"

namespace korvane {

// A new pending card (not the welcome card) is admitted through the kernel;
// every other save writes the whole row directly. An approved row is frozen.
Status db_save_card(DbState& s, const CardRow& card);
Status card_approve(DbState& s, const std::string& card_id);
// "rejected", "snoozed" and "pending" go through the kernel; any other text
// but "approved" is written directly.
Status db_set_card_status(DbState& s, const std::string& id, const std::string& status);
Status db_retire_card(DbState& s, const std::string& id);

}  // namespace korvane
