// Ties customers to the rest of the store: links of five kinds of record to
// a customer, merges that move a loser's links and aliases to the winner and
// leave a tombstone, and the remembered pairs the operator kept apart.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "kernel/app_error.h"
#include "store/db_state.h"

namespace korvane {

// One kind of record that names a customer. Table and column names used in
// SQL come only from this fixed list, never from a caller's text.
struct CustomerLinkEntity {
  std::string_view kind;
  std::string_view table;
  std::string_view id_column;
  std::string_view customer_column;
};
// In the order a merge visits them.
const std::vector<CustomerLinkEntity>& customer_link_entities();

struct MergeDeclineRow {
  std::string a;
  std::string b;
  int64_t ts = 0;
};
void to_json(Json& j, const MergeDeclineRow& r);

Status db_merge_customers(DbState& s, const std::string& winner, const std::string& loser);
// A record linked to another customer is moved only with replace set (the
// operator's choice); otherwise it is refused and stays where it is.
Status db_link_customer(DbState& s, const std::string& entity, const std::string& id,
                        const std::optional<std::string>& customer_id, const std::optional<bool>& replace = std::nullopt);
Status db_record_merge_decline(DbState& s, const std::string& a, const std::string& b);
Result<std::vector<MergeDeclineRow>> db_list_merge_declines(DbState& s);

}  // namespace korvane
