// The legacy cloud-key move at store open: provider keys that older versions
// kept in the settings table go to the credential store, and the outcome is
// printed and written to the action log.
#pragma once
#include <string>
#include <utility>
#include <vector>

#include "platform/secret_store.h"
#include "store/sqlite.h"

namespace korvane {

struct CloudKeyMoveReport {
  std::vector<std::string> moved;                            // the key now lives in the credential store
  std::vector<std::string> cleared;                          // a blank legacy row was deleted
  std::vector<std::pair<std::string, std::string>> failed;   // provider, reason; the row stays
};

// For anthropic, openai and custom in that order: moves the row
// cloud_key_<provider> to the account "cloud:<provider>". Never fails as a
// whole; a failed provider keeps its row and is tried again next start.
CloudKeyMoveReport cloud_keys_migrate_rows(Sqlite& db, const SecretStore& secrets);

// Standard-error lines and action-log rows for the report.
void cloud_keys_move_report(Sqlite& db, const CloudKeyMoveReport& report);

}  // namespace korvane
