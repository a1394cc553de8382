// Restore at start-up: the armed restore is put in place before the store
// opens (the live store set aside in the backups folder, the staged copy
// moved in, or the set-aside copy moved back), deciding afresh at every start
// from the ticket's phase and the files on disk; then its outcome is recorded
// in the store that opened. Also the confirm and cancel commands and the
// restart that hands the store to a new copy of the program.
#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "kernel/app_error.h"
#include "kernel/app_handle.h"
#include "store/backups.h"
#include "store/restore_ticket.h"
#include "store/sqlite.h"

namespace korvane {

inline constexpr const char* kLastRestoreKey = "backup_last_restore_v1";
// Held (shared) by every process that has the store open, for its lifetime;
// a restore waits until it can take it exclusively.
inline constexpr const char* kStoreLockName = "dirurar.db.lock";
// Names the process a restarted copy waits for before it touches the store.
inline constexpr const char* kRestartFromPidEnv = "KORVANE_RESTART_FROM_PID";
inline constexpr int kMoveAttempts = 40;
inline constexpr int kMoveRetryMs = 125;

struct RestoreOutcome {
  enum class Kind { NothingPending, Completed, CompletedAfterRestart, Refused, RolledBack, PutBackOlder, Failed };
  Kind kind = Kind::NothingPending;
  int64_t snapshot_ms = 0;     // the two completed kinds
  std::string set_aside_file;  // the two completed kinds: "" when there was no live store to set aside
  int64_t set_aside_ms = 0;    // PutBackOlder
  std::string reason;          // Refused, RolledBack, PutBackOlder
  std::optional<AppError> error;  // Failed
  // The pending ticket could not be read: once recorded it is moved to
  // restore-pending.json.refused instead of removed.
  bool ticket_unreadable = false;
  // The two completed kinds: held sends of the backup that were dropped
  // rather than sent (practice holds not counted).
  int64_t sends_dropped = 0;

  static RestoreOutcome failed(AppError e) {
    RestoreOutcome o;
    o.kind = Kind::Failed;
    o.error = std::move(e);
    return o;
  }
};

// Every file operation of the apply goes through this table, so a test can
// count the mutating ones and stop after any of them, or slow the clock down.
struct RestoreFileOps {
  // Rename that never replaces an existing target: 0, or the errno.
  std::function<int(const std::filesystem::path& src, const std::filesystem::path& dst)> rename_noreplace;
  // Rename that may replace the target (moving a refused ticket or copy aside): 0 or errno.
  std::function<int(const std::filesystem::path& src, const std::filesystem::path& dst)> rename_replace;
  std::function<void(const std::filesystem::path&)> remove_file;  // failures ignored
  std::function<void(const std::filesystem::path&)> remove_tree;  // failures ignored
  std::function<Status(const std::filesystem::path&, const RestoreTicket&)> write_ticket;
  std::function<bool(const std::filesystem::path&)> create_dirs;  // false on failure (errno set)
  std::function<void(const std::filesystem::path&)> sync_dir;
  // True while another process has the store open (see kStoreLockName).
  std::function<bool(const std::filesystem::path& data_dir)> store_in_use;
  std::function<void(int ms)> sleep_ms;
  std::function<int64_t()> now_ms;
  // Called as the apply enters each phase ("wait", "set-aside", "promoted",
  // "moved-in", "rollback", "put-back"); a no-op in the program.
  std::function<void(std::string_view phase)> at_phase;
};
// The real operations.
const RestoreFileOps& restore_os_file_ops();
// Test hook: the real operations' at_phase calls fn (a test binary pauses
// there to be killed). Never set in the program.
void restore_phase_hook_for_tests(std::function<void(std::string_view phase)> fn);

// The apply itself; the store file is paths.data / dirurar.db.
RestoreOutcome restore_apply_pending(const BackupPaths& paths, const RestoreFileOps& ops = restore_os_file_ops());
// Puts the recorded set-aside copy (or, when it is gone, the newest one)
// back as the live store.
RestoreOutcome restore_put_back(const BackupPaths& paths, const std::optional<std::filesystem::path>& recorded,
                                const std::string& reason, const RestoreFileOps& ops);
// Moves source+suffix → target+suffix for each suffix ("" is the file
// itself); a missing source is skipped, an existing target stops the run.
Status restore_move_store_files(const std::filesystem::path& source, const std::filesystem::path& target,
                                std::initializer_list<std::string_view> order, const RestoreFileOps& ops);
Status move_with_retry(const std::filesystem::path& src, const std::filesystem::path& dst, const RestoreFileOps& ops);
AppError restore_stuck_error(const BackupPaths& paths);

// The outcome into the store that opened: a stderr line, an action-log row,
// the notice setting, and after a completion the second-copy status dropped.
// Every failure is ignored.
void restore_record_outcome(Sqlite& db, const RestoreOutcome& outcome);
// After a completed restore: when the store that was set aside had the panic
// stop on, or cannot be read to show that it was off, the restored store gets
// it on too, so no restore lifts a stop in force. Runs before the start-up
// reads the stop.
void restore_keep_panic_stop(Sqlite& db, const BackupPaths& paths, const RestoreOutcome& outcome);
// Called after the outcome is recorded: only now does the pending ticket go,
// so a crash before this point records the outcome again at the next start
// rather than losing it.
void restore_finish(const BackupPaths& paths, const RestoreOutcome& outcome,
                    const RestoreFileOps& ops = restore_os_file_ops());
std::string restore_notice_text(const RestoreOutcome& outcome);
std::string restore_classification(const RestoreOutcome& outcome);
// YYYY-MM-DD (UTC) of a Unix-ms time.
std::string utc_date(int64_t ms);

// Held by the start that applies a restore until its outcome is recorded:
// a second process starting meanwhile waits for it, then finds nothing
// pending, so one restore is applied and recorded once.
class RestoreApplyLock {
 public:
  explicit RestoreApplyLock(const std::filesystem::path& data_dir);
  ~RestoreApplyLock();
  RestoreApplyLock(const RestoreApplyLock&) = delete;
  RestoreApplyLock& operator=(const RestoreApplyLock&) = delete;

 private:
  int fd_ = -1;
};
inline constexpr const char* kRestoreApplyLockName = "restore-apply.lock";

// The process-lifetime shared lock on the store's lock file (taken by the
// store open after the apply). Failures are ignored: the lock only lets a
// later restore see that this process still has the store.
void store_lock_hold(const std::filesystem::path& data_dir);
// True while a process other than this one holds the lock.
bool store_lock_in_use(const std::filesystem::path& data_dir);

// In a copy started by the restart: waits, bounded, until the process named
// by KORVANE_RESTART_FROM_PID has ended, then forgets the variable, and
// answers true. Returns false at once in a normal start (and in any call
// after the first).
bool restart_wait_for_previous(int timeout_ms = 15000);
// Starts a new copy of this program (same executable and arguments, the
// environment naming this process) and ends this one through app.exit.
Status restart_program(AppHandle& app);

// Commands.
// Arms the staged copy and restarts; the test seam `restart` replaces the restart.
Status confirm_restore_at(const BackupPaths& paths, int64_t now_ms, const std::function<Status()>& restart);
Status db_confirm_restore(AppHandle& app);
Status db_cancel_staged_restore();

}  // namespace korvane
