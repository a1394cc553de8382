// Staging a restore: a chosen backup is copied into restore-staging, made
// self-contained, proven to be a whole store of this application with no
// foreign schema objects, recorded in staged.json and compared with the live
// store. Nothing here touches the live store.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "common/json.h"
#include "kernel/app_error.h"
#include "kernel/app_handle.h"
#include "store/backups.h"
#include "store/db_state.h"
#include "store/sqlite.h"

namespace korvane {

inline constexpr const char* kPickBackupTitle = "Choose your Korvane backup";
inline constexpr const char* kPickBackupFilter = "Korvane backup";

struct StagedRestoreReport {
  std::string staged_file;
  std::string sha256;
  int64_t bytes = 0;
  int64_t snapshot_ms = 0;
  std::string source;
  int64_t schema_version = 0;
  int64_t customers = 0, conversations = 0, cards = 0, memory = 0, quotes = 0;
  int64_t live_customers = 0, live_conversations = 0, live_cards = 0, live_memory = 0, live_quotes = 0;
  std::string live_error;  // "" or "unreadable"
};
void to_json(Json& j, const StagedRestoreReport& r);

// Empty when the schema objects of db (tables with every column definition
// and constraint, indexes, triggers, views) are exactly those this program's
// schema steps make at `version`, a column that a later step adds and accepts
// as already there aside; otherwise the first difference, in words.
std::string restore_schema_mismatch(Sqlite& db, int64_t version);

// What the checks every backup must pass found in a copy.
struct RestoreCopyFacts {
  int64_t version = 0;
  int64_t counts[5] = {};  // customers, conversations, cards, memory, quotes
};
// The checks of staging on a file, which is not changed: a whole SQLite file
// with a settings table, a schema version this program knows, exactly the
// layout its schema steps make (SQLite's own objects included) with
// counters SQLite itself would write, and for an older copy schema steps that
// run on a scratch copy. The refusal (kind restore) names the first failure.
Result<RestoreCopyFacts> restore_copy_check(const std::filesystem::path& file);

// The command body against given folders and clock (the command uses the
// data folder's and now).
Result<StagedRestoreReport> stage_restore_at(DbState& s, const BackupPaths& paths, const std::string& path,
                                             const std::string& source, int64_t now_ms);

// Commands.
Result<StagedRestoreReport> db_stage_restore(DbState& s, const std::string& path,
                                             const std::optional<std::string>& source);
// The chosen file's path, or nothing when the chooser was closed.
Result<std::optional<std::string>> pick_backup_file(AppHandle& app, const std::optional<std::string>& title,
                                                    const std::optional<std::string>& filter);

}  // namespace korvane
