// The automatic backup: one call decides whether a snapshot is due (none in
// the last 24 hours, not paused, cadence not "manual"), takes it, prunes the
// backups folder to 10 and makes the off-site copy. The interface calls it on
// its own timer; the core keeps no state between calls.
#pragma once
#include <cstdint>
#include <functional>
#include <string>

#include "common/json.h"
#include "kernel/app_error.h"
#include "store/db_state.h"
#include "store/offsite.h"

namespace korvane {

inline constexpr const char* kBackupCadenceKey = "backup_cadence_v1";
// A snapshot younger than this (ms) makes the sweep answer "fresh".
inline constexpr int64_t kSnapshotFreshMs = 86'399'999;

struct BackupSweepOutcome {
  std::string outcome;  // "done", "fresh", "manual", "stopped" or "failed"
  std::string file;
  int64_t bytes = 0;
  int64_t modified_ms = 0;
  int64_t pruned = 0;
  std::string offsite = "none";  // "ok", "failed" or "none"
  std::string offsite_folder;
  int64_t offsite_landed_ms = 0;
  std::string error;
};
void to_json(Json& j, const BackupSweepOutcome& o);

// Whether the stored cadence text is exactly the JSON string "manual".
bool backup_cadence_is_manual(const std::optional<std::string>& stored);

struct SweepOptions {
  bool paused = false;                       // the panic stop, read once by the caller
  std::function<int64_t()> now;              // Unix ms; the wall clock when empty
  const SnapshotHooks* snapshot = nullptr;   // test seams
  const OffsiteHooks* offsite = nullptr;
};

// Fails only when the backups folder cannot be made or the store is not open.
Result<BackupSweepOutcome> db_backup_sweep(DbState& s, const SweepOptions& opt);

}  // namespace korvane
