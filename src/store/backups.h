// The backups folder beside the store and its snapshots: verified copies of
// the whole database, named by their time, listed and pruned; plus the file
// operations the sweep, the off-site copy and restore share.
#pragma once
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "kernel/app_error.h"
#include "store/db_state.h"
#include "store/sqlite.h"

namespace korvane {

inline constexpr const char* kBackupsFolderName = "backups";
inline constexpr const char* kRestoreStagingFolderName = "restore-staging";
inline constexpr const char* kSnapshotPrefix = "dirurar-";
inline constexpr const char* kSetAsidePrefix = "dirurar.pre-restore-";
inline constexpr const char* kPartSuffix = ".part";
inline constexpr size_t kSnapshotsKept = 10;

struct BackupFileEntry {
  std::string file;         // the file name alone
  int64_t bytes = 0;
  int64_t modified_ms = 0;  // the time in the name, else the file's modified time
};
void to_json(Json& j, const BackupFileEntry& e);

struct BackupPaths {
  std::filesystem::path data;
  std::filesystem::path backups;
  std::filesystem::path staging;
};

// The backups folder, created with its parents. Kind db.
Result<std::filesystem::path> backups_dir();
// The three folders; creates neither sub-folder.
Result<BackupPaths> backup_paths();

// "dirurar-<ms>.db" for a snapshot time.
std::string snapshot_name(int64_t ms);
// The time of "dirurar-<digits>.db" (digits fitting a signed 64-bit value).
std::optional<int64_t> snapshot_name_ms(std::string_view name);
// The time of "dirurar.pre-restore-<digits>.db".
std::optional<int64_t> set_aside_name_ms(std::string_view name);
// The name when text is one plain path component that names a snapshot or a
// set-aside copy; nothing otherwise.
std::optional<std::string> backup_name_check(std::string_view text);

// path with suffix ("-wal", "-shm", "-journal") appended to its file name.
std::filesystem::path sidecar_path(const std::filesystem::path& path, std::string_view suffix);
// Removes the file, then its -wal, -shm and -journal files; failures ignored.
void remove_with_sidecars(const std::filesystem::path& path);
// SHA-256 of the whole file as 64 lowercase hex digits, read in 64 KiB pieces;
// or "could not read <path>: <system error>".
std::expected<std::string, std::string> file_sha256(const std::filesystem::path& path);
// Unix ms of a file's last modification; none when it cannot be read or is
// not after 1970.
std::optional<int64_t> file_mtime_ms(const std::filesystem::path& path);
// A file's size in bytes; 0 when it cannot be read.
int64_t file_bytes(const std::filesystem::path& path);
// Flushes a file's or a folder's contents to the device; false on failure.
bool fsync_path(const std::filesystem::path& path);

// Opens path read-only in its own connection and requires PRAGMA
// integrity_check to answer exactly "ok".
Status backup_verify_integrity(const std::filesystem::path& path);

// Snapshots in folder, newest first (ties by name, descending). Never fails.
std::vector<BackupFileEntry> backup_list_snapshots(const std::filesystem::path& folder);
// Deletes every snapshot beyond the 10 newest by the time in their names;
// answers how many files went. Never fails.
int64_t backup_prune_keep_newest(const std::filesystem::path& folder);
// Removes ".part" files of our own snapshot naming (and their side files)
// that an interrupted snapshot left behind; answers how many names went. A
// part that a snapshot is writing, in this process or another, is locked by
// it and stays.
int64_t backup_clear_stale_parts(const std::filesystem::path& folder);

// Test seam: runs between the copy and its integrity check.
struct SnapshotHooks {
  std::function<void(const std::filesystem::path& temp)> after_copy;
};

// One snapshot through the given connection: VACUUM INTO "<name>.part",
// integrity check, flush, rename to "dirurar-<time_ms>.db". Kind db.
Result<BackupFileEntry> backup_vacuum_snapshot(Sqlite& conn, const std::filesystem::path& folder, int64_t time_ms,
                                               const SnapshotHooks* hooks = nullptr);

struct SnapshotFailure {
  AppError error;
  bool store_closed = false;  // "db not initialized": callers treat it apart
};
// A snapshot of the open store. The store lock is held only to check that the
// store is open and to learn its file; the copy is read through a second,
// read-only connection in its own read transaction (a consistent committed
// state), so other store operations go on while it runs. Snapshots in this
// process run one at a time.
std::expected<BackupFileEntry, SnapshotFailure> backup_snapshot_locked(DbState& s, const std::filesystem::path& folder,
                                                                       int64_t time_ms,
                                                                       const SnapshotHooks* hooks = nullptr);

// Commands.
// A new snapshot now, then the off-site copy; no pruning, no freshness check.
Result<BackupFileEntry> db_backup_now(DbState& s);
Result<std::vector<BackupFileEntry>> db_list_backups();
// Opens the backups folder in the desktop's file manager.
Status open_backups_dir();

}  // namespace korvane
