// The customer register: customers created from their first alias, further
// aliases (phone, handle, name), reads by id or alias that step once from a
// merged customer to its survivor. Identity-card-shaped values never enter.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "kernel/app_error.h"
#include "store/db_state.h"
#include "store/sqlite.h"

namespace korvane {

struct CustomerRow {
  std::string id;
  std::string display_name;
  int64_t created_ms = 0;
  std::optional<std::string> merged_into;
};
void to_json(Json& j, const CustomerRow& r);

struct CustomerAliasRow {
  std::string id;
  std::string customer_id;
  std::string kind;
  std::string value;
  std::optional<std::string> raw;
  std::string source;
  int64_t created_ms = 0;
};
void to_json(Json& j, const CustomerAliasRow& r);

// F/G/M/S/T, seven digits and a letter once spaces, tabs, line breaks, form
// feeds and hyphens are dropped.
bool alias_is_nric_shaped(std::string_view text);
// None when the alias may be stored, else the refusal message.
std::optional<std::string> customer_alias_check(std::string_view kind, std::string_view value,
                                                const std::optional<std::string>& raw);
// "al-" and the FNV-1a 32-bit hash of kind "::" value in 8 lower-case hex digits.
std::string customer_alias_id(std::string_view kind, std::string_view value);
// The customer by id, or the customer a tombstone names (one step only).
Result<std::optional<CustomerRow>> db_get_customer_resolved(Sqlite& db, const std::string& id);

Result<CustomerRow> db_upsert_customer(DbState& s, const std::string& id, const std::string& display_name,
                                       const std::string& alias_kind, const std::string& alias_value,
                                       const std::optional<std::string>& alias_raw, const std::string& source);
Status db_add_customer_alias(DbState& s, const std::string& customer_id, const std::string& kind,
                             const std::string& value, const std::optional<std::string>& raw,
                             const std::string& source);
Result<std::vector<CustomerRow>> db_list_customers(DbState& s);
Result<std::optional<CustomerRow>> db_get_customer(DbState& s, const std::string& id);
Result<std::optional<CustomerRow>> db_lookup_customer_by_alias(DbState& s, const std::string& kind,
                                                               const std::string& value);
Result<std::vector<CustomerAliasRow>> db_list_customer_aliases(DbState& s, const std::string& customer_id);

}  // namespace korvane
