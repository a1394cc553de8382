// Opening the store: the one connection to dirurar.db in the data folder,
// its pragmas and schema steps, the moves of legacy settings rows, and the
// health reply the interface shows.
#pragma once
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "kernel/app_error.h"
#include "platform/secret_store.h"
#include "store/db_state.h"
#include "store/sqlite.h"

namespace korvane {

inline constexpr const char* kStoreFileName = "dirurar.db";

// A one-time move of a legacy settings row into a table another room owns,
// run on the open connection after the schema steps and before the store is
// published. Each owner reports its own outcome; the start-up wiring hands
// the moves in, since the store stands below the rooms that own them.
using LegacyRowMove = std::function<void(Sqlite& db)>;

// Opens the store in the data folder and publishes the connection in s, or
// keeps the failure text in s.init_error. Never fails; called once at start-up.
void db_init(DbState& s, const std::vector<LegacyRowMove>& moves = {});
// The same from step 3 on, for a given store path and credential store.
void db_init_at(DbState& s, const std::filesystem::path& store_path, const SecretStore& secrets,
                const std::vector<LegacyRowMove>& moves = {});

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
