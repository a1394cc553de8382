#include "store/db.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <cstdio>

#include "kernel/helpers.h"
#include "store/action_log.h"
#include "store/cloud_key_move.h"
#include "store/restore_apply.h"
#include "store/restore_own.h"
#include "store/schema.h"

namespace korvane {

namespace {

void open_failed(DbState& s, const AppError& e) {
  const std::string text = app_error_text(e);
  std::fprintf(stderr, "[korvane-harness] db init FAILED: %s\n", text.c_str());
  std::lock_guard lk(s.err_mu);
  s.init_error = text;
}

// The store and its side files are the business's data: readable by the
// operator alone. SQLite gives the -wal and -shm files it makes the store
// file's mode, so the store file is made (or set) 0600 before it opens it;
// files a copy of an earlier version left readable are set too.
void store_files_private(const std::filesystem::path& store_path) {
  ::chmod(store_path.parent_path().c_str(), 0700);
  int fd = ::open(store_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd >= 0) {
    ::fchmod(fd, 0600);
    ::close(fd);
  }
  for (const char* side : {"-wal", "-shm"}) {
    const std::string p = store_path.string() + side;
    int f = ::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (f < 0) continue;
    ::fchmod(f, 0600);
    ::close(f);
  }
}

bool completed(const RestoreOutcome& o) {
  return o.kind == RestoreOutcome::Kind::Completed || o.kind == RestoreOutcome::Kind::CompletedAfterRestart;
}

}  // namespace

Status store_path_guard(const std::filesystem::path& store_path) {
  const auto parent = store_path.parent_path();
  if (parent.filename().native() != "data") {
    return fail(AppError::db("refusing to open the store at " + korvane::quoted(store_path.native()) +
                             ": a release build opens only its own `data` folder"));
  }
  return {};
}

void db_init(DbState& s, const std::vector<LegacyRowMove>& moves) {
  auto dir = ensure_data_dir();
  if (!dir) return open_failed(s, dir.error());
  db_init_at(s, *dir / kStoreFileName, os_secret_store(), moves);
}

void db_init_at(DbState& s, const std::filesystem::path& store_path, const SecretStore& secrets,
                const std::vector<LegacyRowMove>& moves) {
  if (auto g = store_path_guard(store_path); !g) return open_failed(s, g.error());

  // A copy started by a restart lets the previous process end first.
  restart_wait_for_previous();
  const auto data_dir = store_path.parent_path();
  const BackupPaths restore_paths{data_dir, data_dir / kBackupsFolderName, data_dir / kRestoreStagingFolderName};
  // One process applies and records a restore; another starting meanwhile
  // waits here and then finds nothing pending.
  RestoreApplyLock apply_lock(data_dir);
  RestoreOutcome restore = restore_apply_pending(restore_paths);
  if (restore.kind == RestoreOutcome::Kind::Failed) return open_failed(s, *restore.error);
  // Held for the process's life: a later restore waits until it is let go.
  store_lock_hold(data_dir);
  store_files_private(store_path);

  std::string err;
  std::unique_ptr<Sqlite> db = Sqlite::open(store_path.native(), &err);
  if (!db) return open_failed(s, AppError::db("open sqlite at " + korvane::quoted(store_path.native()) + ": " + err));

  // Another process opening the same store at this moment holds it for an
  // instant: the switch to WAL waits for it like every later statement.
  sqlite3_busy_timeout(db->raw(), 5000);
  // The answers of these pragmas are not inspected: an in-memory or
  // read-only medium may refuse WAL and still serve.
  auto pragmas = [&] { return db->exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA busy_timeout=5000;"); };
  auto r = pragmas();
  // Processes switching a fresh file to WAL together can be told "locked" at
  // once, without the wait (SQLite does not wait where waiting could
  // deadlock): a few more tries, a moment apart.
  for (int i = 0; !r && (sqlite3_errcode(db->raw()) & 0xff) == SQLITE_BUSY && i < 100; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    r = pragmas();
  }
  if (!r) return open_failed(s, AppError::db("pragma init: " + db->errmsg()));
  if (auto r = db_migrate(*db); !r) return open_failed(s, r.error());

  // Before anything reads the restored store: its sends in flight, its
  // approvals and its consent stay behind. When that cannot be written the
  // store is not handed on; the pending ticket stays, and the next start
  // finishes the restore and tries again.
  if (completed(restore)) {
    const auto set_aside = restore.set_aside_file.empty() ? std::filesystem::path()
                                                          : restore_paths.backups / restore.set_aside_file;
    auto kept = restore_keep_installation_own(*db, set_aside);
    if (!kept) {
      return open_failed(s, AppError::restore("your backup is back, but what it must not bring back (approved sends, "
                                              "approvals, consent) could not be set aside, so Korvane did not open "
                                              "it. Nothing was sent. Korvane will try again the next time it opens (" +
                                              kept.error().message + ")"));
    }
    restore.sends_dropped = *kept;
  }

  // Legacy settings rows of other rooms → their tables, each with its report.
  for (const auto& move : moves) move(*db);

  cloud_keys_move_report(*db, cloud_keys_migrate_rows(*db, secrets));

  if (restore.kind != RestoreOutcome::Kind::NothingPending) {
    restore_keep_panic_stop(*db, restore_paths, restore);
    restore_record_outcome(*db, restore);
    // The pending ticket goes only once the outcome is recorded.
    restore_finish(restore_paths, restore);
  }

  {
    std::lock_guard lk(s.mu);
    s.conn = std::move(db);
  }
  {
    std::lock_guard lk(s.err_mu);
    s.init_error.reset();
  }
  std::fputs("[korvane-harness] db: initialized\n", stderr);
}

void db_log_system_migration(Sqlite& db, std::string_view classification, std::string_view action_text) {
  ActionLogEntry e;
  e.watcher_id = "system:migration";
  e.classification = std::string(classification);
  e.action_text = std::string(action_text);
  e.ts = now_unix_ms();
  if (!db_insert_action_log_locked(db, e)) return;  // ignored: the open goes on
  ledger_emit_appended(e);
}

void to_json(Json& j, const DbHealth& h) {
  j = Json::object();
  j["ready"] = h.ready;
  j["error"] = json_or_null(h.error);
}

DbHealth db_health(DbState& s) {
  DbHealth h;
  {
    std::lock_guard lk(s.mu);
    h.ready = s.conn != nullptr;
  }
  {
    std::lock_guard lk(s.err_mu);
    h.error = s.init_error;
  }
  return h;
}

}  // namespace korvane
