// Forgetting a customer: everything the store holds about the person (linked
// conversations with their messages and the rows that hang off them, linked
// bookings, file chunks and facts, aliases, declines, the row itself and its
// tombstones) goes in one transaction with one action-log row.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"
#include "kernel/app_error.h"
#include "store/db_state.h"

namespace korvane {

// A conversation of a forgotten customer, remembered (by its id and the chat
// id behind it, no content) so its chat or address is not met again as new
// until it writes after the forget.
struct ForgottenConversationRow {
  std::string id;
  std::optional<std::string> chat_id;
  int64_t forgotten_ms = 0;
};
void to_json(Json& j, const ForgottenConversationRow& r);

// The total number of rows deleted.
Result<int64_t> db_forget_customer(DbState& s, const std::string& id);
Result<std::vector<ForgottenConversationRow>> db_list_forgotten_conversations(DbState& s);

}  // namespace korvane
