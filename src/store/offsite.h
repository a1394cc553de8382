// The off-site second copy: every new snapshot is also copied into
// "<destination>/Korvane backups", verified by reading it back, and the
// result of each attempt is kept as the setting backup_offsite_v1. Also the
// destination's choice: a native folder chooser and the same-disk check.
#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"
#include "kernel/app_error.h"
#include "kernel/app_handle.h"
#include "store/backups.h"
#include "store/db_state.h"

namespace korvane {

inline constexpr const char* kBackupDestinationKey = "backup_destination_v1";
inline constexpr const char* kBackupOffsiteKey = "backup_offsite_v1";
inline constexpr const char* kOffsiteFolderName = "Korvane backups";
inline constexpr const char* kPickDestinationTitle = "Choose where to keep a second copy";

struct OffsiteStatus {
  std::string folder;      // the destination; empty when none is set
  bool ok = false;         // the latest attempt landed a verified copy
  std::string file;        // last copy that landed in this same folder
  int64_t landed_ms = 0;
  int64_t attempt_ms = 0;
  std::string error;       // "db: " + message after a failure
  std::string error_kind;  // "unreachable", "other", "collision" or "read-back"
  bool same_disk = false;
};
void to_json(Json& j, const OffsiteStatus& s);
// A stored status; nothing when the text is not JSON, repeats a key or holds
// a value of the wrong type. Missing keys take their empty values.
std::optional<OffsiteStatus> offsite_status_parse(std::string_view text);

// The destination folder (the setting's JSON string, trimmed), or nothing.
std::optional<std::string> backup_destination_read(DbState& s);
// Stores the status as backup_offsite_v1; a failed write is ignored.
void offsite_status_write(DbState& s, const OffsiteStatus& status);

// The device of the path's canonical form; nothing when it cannot be resolved.
std::optional<uint64_t> volume_key(const std::filesystem::path& path);
// Both paths resolve and lie on the same device.
bool paths_share_volume(const std::filesystem::path& a, const std::filesystem::path& b);

// Test seams: the clock, and a step between the copy and its read-back.
struct OffsiteHooks {
  std::function<int64_t()> now;
  std::function<void(const std::filesystem::path& temp)> after_copy;
};

// Copies the snapshot entry (just made in backups) to the destination and
// records the attempt. Never fails: every problem is in the status.
OffsiteStatus backup_copy_offsite(DbState& s, const std::filesystem::path& backups, const BackupFileEntry& entry,
                                  const OffsiteHooks* hooks = nullptr);

// Commands.
// Whether the trimmed path lies on the same disk as the backups folder.
Result<bool> db_check_destination(const std::string& path);
// The operator's chosen folder, or nothing when the chooser was closed.
Result<std::optional<std::string>> pick_backup_destination(AppHandle& app, const std::optional<std::string>& title);

}  // namespace korvane
