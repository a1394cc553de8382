// Conversations and messages: the store's copy of the operator's chats. The
// only value interpreted here is the message direction "draft": drafts are
// never pruned and mark the conversations with a reply in progress.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"
#include "kernel/app_error.h"
#include "store/db_state.h"

namespace korvane {

struct ConversationRow {
  std::string id;
  std::optional<std::string> watcher_id;
  std::string source_label;
  std::string contact_label;
  std::optional<std::string> avatar_text;
  std::optional<std::string> preview;
  int64_t unread_count = 0;
  std::string status;
  int64_t last_msg_ms = 0;
  int64_t created_ms = 0;
  std::optional<std::string> avatar_thumb;
  std::optional<std::string> customer_id;  // read back only; never written here
  // The chat app's own id of the chat (who it vouches the other end is); read
  // back only, written by the meta upsert.
  std::optional<std::string> chat_id;
};

// One chat-list entry as a reader of a chat app sees it.
struct ConvMeta {
  std::string id;
  std::string watcher_id;
  std::string source_label;
  std::string contact_label;
  std::string avatar_text;
  std::string preview;  // "" when absent
  std::string avatar;   // "" when absent; feeds avatar_thumb
  int64_t unread_count = 0;
  int64_t last_msg_ms = 0;
  int64_t created_ms = 0;
  // The app's own id of the chat. A row that holds one is that chat's for
  // good: a meta row naming another chat, or none, leaves it untouched.
  std::optional<std::string> chat_id;
};

struct MessageRow {
  std::string id;
  std::string conversation_id;
  std::string direction;  // "draft" for a reply draft; anything else is a channel message
  std::string text;
  std::optional<std::string> sender_label;
  std::optional<std::string> source_capture_id;
  int64_t ts = 0;
  std::optional<std::string> media_thumb;
};

bool read_record(const Json& v, ConversationRow& out, std::string& err);
bool read_record(const Json& v, ConvMeta& out, std::string& err);
bool read_record(const Json& v, MessageRow& out, std::string& err);
void to_json(Json& j, const ConversationRow& r);
void to_json(Json& j, const MessageRow& r);

// Creates or updates one conversation: counts and last time only grow, the
// creation time only shrinks, the status and a stored picture are kept.
Status db_save_conversation(DbState& db, const ConversationRow& c);
// Every conversation, newest message first.
Result<std::vector<ConversationRow>> db_list_conversations(DbState& db);
// Chat-list metadata, in one transaction: all rows or none. A row already
// tied to a chat id changes only through a meta row of that same chat.
Status db_upsert_conversations_meta(DbState& db, const std::vector<ConvMeta>& rows);
// Removes the conversation and all its messages, drafts included.
Status db_delete_conversation(DbState& db, const std::string& id);
// Inserts or replaces whole messages, in one transaction: all or none.
Status db_save_messages(DbState& db, const std::vector<MessageRow>& messages);
// One conversation's messages, drafts included, oldest first.
Result<std::vector<MessageRow>> db_list_messages(DbState& db, const std::string& conversation_id);
// Keeps the newest keep channel messages (negative: all) and every draft.
Status db_prune_conversation(DbState& db, const std::string& conversation_id, int64_t keep);
// Conversations with at least one message that is not a draft.
Result<std::vector<std::string>> db_list_populated_conversation_ids(DbState& db);
// Conversations with a draft that is not made only of spaces.
Result<std::vector<std::string>> db_list_drafted_conversation_ids(DbState& db);

}  // namespace korvane
