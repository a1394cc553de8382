// Cards: held sends, compose holds, draft origins, conversations, messages, quotes: rows of the command table.
#include "cards/conversations.h"
#include "cards/draft_origins.h"
#include "cards/held_sends.h"
#include "cards/quotes.h"
#include "kernel/command.h"

namespace korvane {

// Builds the rows that tie a command name to a store function. Each lambda only forwards: it takes
// its arguments by value, hands them to the db_ function of the same name and returns that result
// as it is. Rules such as all-or-none writes or what a blank draft does therefore live in those
// functions, and a change here can only affect names, types and order.
std::vector<CommandEntry> cards_messages_commands() {
  // One handle serves every row. It stands for the lambda's first parameter, the DbState
  // reference, which is why it comes ahead of the Arg entries.
  const State<DbState> db{"state"};
  // The Arg entries follow the lambda's remaining parameters in order and type, and their strings
  // carry the argument names. Renaming a lambda parameter changes nothing for callers; renaming an
  // Arg string does.
  return {
      // Held sends.
      sync_cmd("db_save_pending_send", [](DbState& s, PendingSendRow row) { return db_save_pending_send(s, row); },
               db, Arg<PendingSendRow>{"row"}),
      sync_cmd("db_list_pending_sends", [](DbState& s) { return db_list_pending_sends(s); }, db),
      sync_cmd("db_delete_pending_send", [](DbState& s, std::string id) { return db_delete_pending_send(s, id); },
               db, Arg<std::string>{"id"}),
      sync_cmd("db_prune_pending_sends",
               [](DbState& s, int64_t keep_max, int64_t stale_before_ms) {
                 // Both limits are int64_t, so exchanging them here or in the Arg list would still
                 // compile. keep_max has to stay first throughout.
                 return db_prune_pending_sends(s, keep_max, stale_before_ms);
               },
               db, Arg<int64_t>{"keepMax"}, Arg<int64_t>{"staleBeforeMs"}),

      // Draft origins.
      sync_cmd("db_stamp_draft_origin",
               [](DbState& s, std::string conversation_id, std::string draft_text, int64_t ts) {
                 // The two strings are told apart by position alone: conversation first, text
                 // second.
                 return db_stamp_draft_origin(s, conversation_id, draft_text, ts);
               },
               db, Arg<std::string>{"conversationId"}, Arg<std::string>{"draftText", TextKind::Long}, Arg<int64_t>{"ts"}),
      sync_cmd("db_get_draft_origin",
               [](DbState& s, std::string conversation_id) { return db_get_draft_origin(s, conversation_id); }, db,
               Arg<std::string>{"conversationId"}),

      // Conversations and messages.
      sync_cmd("db_save_conversation",
               [](DbState& s, ConversationRow c) { return db_save_conversation(s, c); }, db,
               Arg<ConversationRow>{"conversation"}),
      sync_cmd("db_list_conversations", [](DbState& s) { return db_list_conversations(s); }, db),
      sync_cmd("db_upsert_conversations_meta",
               [](DbState& s, std::vector<ConvMeta> rows) { return db_upsert_conversations_meta(s, rows); }, db,
               Arg<std::vector<ConvMeta>>{"rows"}),
      sync_cmd("db_delete_conversation", [](DbState& s, std::string id) { return db_delete_conversation(s, id); },
               db, Arg<std::string>{"id"}),
      sync_cmd("db_save_messages",
               [](DbState& s, std::vector<MessageRow> messages) { return db_save_messages(s, messages); }, db,
               Arg<std::vector<MessageRow>>{"messages"}),
      sync_cmd("db_list_messages",
               [](DbState& s, std::string conversation_id) { return db_list_messages(s, conversation_id); }, db,
               Arg<std::string>{"conversationId"}),
      sync_cmd("db_prune_conversation",
               [](DbState& s, std::string conversation_id, int64_t keep) {
                 // keep counts only messages that are not drafts: 0 clears all of those, a
                 // negative number removes none.
                 return db_prune_conversation(s, conversation_id, keep);
               },
               db, Arg<std::string>{"conversationId"}, Arg<int64_t>{"keep"}),
      sync_cmd("db_list_populated_conversation_ids",
               [](DbState& s) { return db_list_populated_conversation_ids(s); }, db),
      sync_cmd("db_list_drafted_conversation_ids", [](DbState& s) { return db_list_drafted_conversation_ids(s); },
               db),

      // Quotes.
      sync_cmd("db_upsert_quote", [](DbState& s, QuoteRow q) { return db_upsert_quote(s, q); }, db,
               Arg<QuoteRow>{"quote"}),
      sync_cmd("db_set_quote_state",
               [](DbState& s, std::string card_id, std::string new_state) {
                 // Card id and state are both strings, so the compiler cannot catch an exchange of
                 // the two.
                 return db_set_quote_state(s, card_id, new_state);
               },
               db, Arg<std::string>{"cardId"}, Arg<std::string>{"newState"}),
      sync_cmd("db_list_quotes", [](DbState& s) { return db_list_quotes(s); }, db),
  };
}

}  // namespace korvane
