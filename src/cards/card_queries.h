// Reading, counting and deleting cards without changing any card's status:
// the list for the interface, pruning, and the practice cards.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "cards/card_record.h"
#include "kernel/app_error.h"
#include "store/db_state.h"

namespace korvane {

// The 500 newest cards by ts; one unreadable row fails the whole list.
Result<std::vector<CardRow>> db_list_cards(DbState& s);
Status db_delete_card(DbState& s, const std::string& id);
// Deletes pending practice cards outside the newest max_pending pending
// cards, then decided cards outside the newest max_history decided cards;
// answers the number deleted by both.
Result<int64_t> db_prune_cards(DbState& s, int64_t max_pending, int64_t max_history);
// Undecided (pending or snoozed) practice cards.
Result<int64_t> db_count_practice_cards(DbState& s);
Result<int64_t> db_clear_practice_cards(DbState& s);

}  // namespace korvane
