// Finding backups to restore without asking (the backups folder, the second
// copy's folder, removable drives, Downloads), and the set-aside copies that
// every applied restore leaves of the store it replaced.
#pragma once
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"
#include "kernel/app_error.h"
#include "store/backups.h"
#include "store/db_state.h"

namespace korvane {

inline constexpr int64_t kProbeBudgetMs = 1500;

struct BackupCandidate {
  std::string path;
  int64_t bytes = 0;
  int64_t modified_ms = 0;  // the time in the file's name
  std::string source;       // "app", "destination", "removable" or "downloads"
};
void to_json(Json& j, const BackupCandidate& c);

// Where the probe looks, already resolved; the command fills it from the
// system. A folder that cannot be read is skipped.
struct ProbePlaces {
  std::filesystem::path backups;
  std::optional<std::filesystem::path> destination;  // the setting's folder (not yet joined)
  std::vector<std::filesystem::path> removable_roots;
  std::optional<std::filesystem::path> downloads;
  std::function<int64_t()> monotonic_ms;  // the budget's clock
};
std::vector<BackupCandidate> restore_probe_places(const ProbePlaces& places);

// Mount points of removable drives (a removable flag on the disk, or a disk
// on the USB bus), in the order the mount table lists them.
std::vector<std::filesystem::path> removable_drive_roots();

// Set-aside copies in folder, newest first by the time in the name. Never fails.
std::vector<BackupFileEntry> list_set_asides(const std::filesystem::path& folder);

// Commands.
Result<std::vector<BackupCandidate>> restore_probe(DbState& s);
Result<std::vector<BackupFileEntry>> db_list_set_asides();
Status db_remove_set_aside(const std::string& file);
// The removal against a given backups folder.
Status remove_set_aside_in(const std::filesystem::path& backups, const std::string& file);

}  // namespace korvane
