// Cards: kernel, lifecycle, queries, statistics: rows of the command table.
#include "cards/card_lifecycle.h"
#include "cards/card_queries.h"
#include "cards/decision_stats.h"
#include "kernel/command.h"

namespace korvane {

// Builds the command rows that expose the card functions by name. Each row pairs a handler with
// descriptors for its parameters, listed in the order the handler takes them: first the shared
// database state, then the named arguments. Those names are what a caller supplies, so renaming
// one breaks its callers even though the handler still compiles. They also differ between rows:
// card_approve takes "cardId", while db_retire_card and db_delete_card take "id".
std::vector<CommandEntry> cards_kernel_commands() {
  return {
      sync_cmd("db_save_card", db_save_card, State<DbState>{"state"}, Arg<CardRow>{"card"}),
      sync_cmd("card_approve", card_approve, State<DbState>{"state"}, Arg<std::string>{"cardId"}),
      sync_cmd("db_set_card_status", db_set_card_status, State<DbState>{"state"}, Arg<std::string>{"id"},
               Arg<std::string>{"status"}),
      sync_cmd("db_retire_card", db_retire_card, State<DbState>{"state"}, Arg<std::string>{"id"}),
      sync_cmd("db_list_cards", db_list_cards, State<DbState>{"state"}),
      sync_cmd("db_delete_card", db_delete_card, State<DbState>{"state"}, Arg<std::string>{"id"}),
      sync_cmd("db_prune_cards", db_prune_cards, State<DbState>{"state"}, Arg<int64_t>{"maxPending"},
               Arg<int64_t>{"maxHistory"}),
      sync_cmd("db_count_practice_cards", db_count_practice_cards, State<DbState>{"state"}),
      sync_cmd("db_clear_practice_cards", db_clear_practice_cards, State<DbState>{"state"}),
      sync_cmd("db_accepted_rate", db_accepted_rate, State<DbState>{"state"}, Arg<int64_t>{"sinceMs"}),
      sync_cmd("db_annotate_episode", db_annotate_episode, State<DbState>{"state"}, Arg<std::string>{"episodeId"},
               Arg<std::string>{"cardId"}),
  };
}

}  // namespace korvane
