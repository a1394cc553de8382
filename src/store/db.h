// Opening the store: the one connection to dirurar.db in the data folder,
// its pragmas and schema steps, the moves of legacy settings rows, and the
// health reply the interface shows.
#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "kernel/app_error.h"
#include "common/json.h"
#include "store/sqlite.h"
#include "platform/secret_store.h"
#include "store/db_state.h"

namespace korvane {

inline constexpr const char* kStoreFileName = "dirurar.db";

// Opens the store in the data folder and publishes the connection in s, or
// keeps the failure text in s.init_error. Never fails; called once at start-up.
void db_init(DbState& s);
// The same from step 3 on, for a given store path and credential store.
void db_init_at(DbState& s, const std::filesystem::path& store_path, const SecretStore& secrets);

// Succeeds only when the folder holding the store path is named exactly "data".
Status store_path_guard(const std::filesystem::path& store_path);

// One action-log row of watcher "system:migration" on the given connection;
// never collapses, a failure is ignored, emits once the handle is set.
void db_log_system_migration(Sqlite& db, std::string_view classification, std::string_view action_text);

struct DbHealth {
  bool ready = false;
  std::optional<std::string> error;
};
void to_json(Json& j, const DbHealth& h);
// Whether the store is open, and the last open failure. Never fails.
DbHealth db_health(DbState& s);

}  // namespace korvane
