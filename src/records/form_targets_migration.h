// The one-time move of the legacy settings row `form_targets` (a JSON array
// of targets) into the form_targets table while the store opens, and the
// report of its outcome on standard error and in the action log.
#pragma once
#include <cstdint>
#include <optional>

#include "kernel/app_error.h"
#include "store/sqlite.h"

namespace korvane {

struct FormTargetMigration {
  int64_t imported = 0;
  int64_t dropped = 0;
};

// Runs on the open connection, outside any transaction. None when there is
// no legacy row. Malformed elements are dropped, never refused.
Result<std::optional<FormTargetMigration>> form_targets_migrate_settings_row(Sqlite& db);
// Writes the outcome's line to standard error and, for drops and failures,
// one action-log row as "system:migration".
void form_targets_migration_report(Sqlite& db, const Result<std::optional<FormTargetMigration>>& outcome);
// Both, as the store runs them while it opens.
void form_targets_legacy_move(Sqlite& db);

}  // namespace korvane
