// Quotes: the price quoted to a contact in a conversation, one per card, with
// how far it has come (sent, accepted, paid). At most the newest 2000 paid
// quotes are kept.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"
#include "kernel/app_error.h"
#include "store/db_state.h"

namespace korvane {

struct QuoteRow {
  std::string card_id;
  std::string sheet_id;
  std::string conversation_id;
  std::string contact;
  std::optional<std::string> amount_canon;
  std::string state;  // "sent", "accepted" or "paid"
  int64_t created_ms = 0;
};

bool read_record(const Json& v, QuoteRow& out, std::string& err);
void to_json(Json& j, const QuoteRow& r);

inline constexpr int64_t kPaidQuotesKept = 2000;

// Records the quote unless its card has one already (then nothing changes),
// then drops the paid quotes beyond the newest 2000.
Status db_upsert_quote(DbState& db, const QuoteRow& q);
// Moves a quote to any of the three states; no pruning.
Status db_set_quote_state(DbState& db, const std::string& card_id, const std::string& new_state);
// Every quote, newest first, equal times by card id.
Result<std::vector<QuoteRow>> db_list_quotes(DbState& db);

}  // namespace korvane
