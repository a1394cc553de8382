// Compose holds: the durable copy of the web chat's live holds on a typed,
// approved draft, one per app and contact. The store keeps rows and judges none.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "kernel/app_error.h"
#include "store/db_state.h"

namespace korvane {

struct ComposeHold {
  std::string app;
  std::string contact_key;
  int64_t set_ms = 0;
};

// Sets the hold, replacing any earlier hold of the same app and contact key.
Status db_set_compose_hold(DbState& db, const std::string& app, const std::string& contact_key, int64_t set_ms);
// Every stored hold, in no set order; one unreadable row fails the list.
Result<std::vector<ComposeHold>> db_list_compose_holds(DbState& db);
// Releases a hold; a pair without a row is no error.
Status db_delete_compose_hold(DbState& db, const std::string& app, const std::string& contact_key);
// Compare-and-delete: removes the hold only while its set time is still
// set_ms, so a hold set again in the meantime survives.
Status db_delete_compose_hold_at(DbState& db, const std::string& app, const std::string& contact_key, int64_t set_ms);

}  // namespace korvane
