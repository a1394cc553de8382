/*
 * Carries out an armed restore by comparing the pending ticket with the files on disk, then moving
 * the staged copy in, leaving the live store alone, or putting a set-aside copy back. Progress
 * lives in the ticket's phase and in which files exist, so a start after a crash goes through the
 * same decision table again. Callers apply first, record the outcome in the opened store next, and
 * finish last, which takes the ticket away. Confirming writes that ticket and starts a new
 * process, which waits for the old one to end. Lock files and SQLite's own locks show whether
 * another process still has the store.
 */
#include "store/restore_apply.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "kernel/helpers.h"
#include "store/db.h"
#include "store/kill_switch_flag.h"
#include "store/restore_candidates.h"
#include "store/restore_stage.h"

extern char** environ;

namespace korvane {

namespace fs = std::filesystem;

namespace {

// Uses lstat, so a dangling symlink counts as present and blocks a move onto its name. A failed
// lstat, for whatever reason, reads as absent.
bool present(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

std::string errtext(int e) { return std::strerror(e); }

int os_rename_noreplace(const fs::path& src, const fs::path& dst) {
  if (::renameat2(AT_FDCWD, src.c_str(), AT_FDCWD, dst.c_str(), RENAME_NOREPLACE) == 0) return 0;
  int e = errno;
  // EINVAL and ENOSYS mean the file system or kernel lacks the flag. Other errors, EEXIST among
  // them, are real answers and go back to the caller.
  if (e != EINVAL && e != ENOSYS) return e;
  // A file system without the flag: check, then rename (not atomic there).
  if (present(dst)) return EEXIST;
  return ::rename(src.c_str(), dst.c_str()) == 0 ? 0 : errno;
}

// The name comes from the ticket and is joined to the staging folder. A slash, as in "../x.db",
// would lead out of it, and a NUL would cut the path short in the system calls.
bool plain_name(const std::string& n) {
  return !n.empty() && n != "." && n != ".." && n.find('/') == std::string::npos && n.find('\0') == std::string::npos;
}

fs::path live_path(const BackupPaths& p) { return p.data / kStoreFileName; }
fs::path pending_path(const BackupPaths& p) { return p.data / kPendingTicketName; }

void phase(const RestoreFileOps& ops, std::string_view name) {
  if (ops.at_phase) ops.at_phase(name);
}

RestoreOutcome outcome(RestoreOutcome::Kind k, std::string reason = {}) {
  RestoreOutcome o;
  o.kind = k;
  o.reason = std::move(reason);
  return o;
}

// These reasons are appended after a colon in the action log, hence the lower case and no full
// stop.
constexpr const char* kNotWhole = "the backup that was waiting did not arrive whole";
constexpr const char* kNotTaken = "the backup that was waiting is not one Korvane can take";
constexpr const char* kGone = "the backup that was waiting is gone";
constexpr const char* kUnreadable = "the record of which backup to put back could not be read";

std::string already_there(const fs::path& dst) {
  return "putting your backup back stopped: " + dst.string() +
         " is already there, so nothing was written over it. Nothing has been deleted.";
}

// Shared by the setter and the real at_phase operation; an empty function means there is nothing
// to call.
std::function<void(std::string_view)>& phase_hook() {
  static std::function<void(std::string_view)> fn;
  return fn;
}

}  // namespace

void restore_phase_hook_for_tests(std::function<void(std::string_view phase)> fn) { phase_hook() = std::move(fn); }

const RestoreFileOps& restore_os_file_ops() {
  static const RestoreFileOps ops{
      .rename_noreplace = os_rename_noreplace,
      .rename_replace = [](const fs::path& s, const fs::path& d) { return ::rename(s.c_str(), d.c_str()) == 0 ? 0 : errno; },
      .remove_file = [](const fs::path& p) { ::unlink(p.c_str()); },
      .remove_tree =
          [](const fs::path& p) {
            // The error_code overload keeps a failed removal from throwing, since callers treat it
            // as ignorable.
            std::error_code ec;
            fs::remove_all(p, ec);
          },
      .write_ticket = restore_ticket_write,
      .create_dirs =
          [](const fs::path& p) {
            std::error_code ec;
            fs::create_directories(p, ec);
            // An error is accepted when the directory is there all the same.
            if (ec && !fs::is_directory(p)) {
              // promote builds its message from errno, so the error code is handed over there.
              errno = ec.value();
              return false;
            }
            ::chmod(p.c_str(), 0700);  // the backups folder: the operator's data
            return true;
          },
      .sync_dir = [](const fs::path& p) { fsync_path(p); },
      .store_in_use = store_lock_in_use,
      .sleep_ms = [](int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); },
      .now_ms = now_unix_ms,
      .at_phase =
          [](std::string_view p) {
            // The hook is looked up at each call, so one set after this static table was built
            // still takes effect.
            if (phase_hook()) phase_hook()(p);
          },
  };
  return ops;
}

// Tries up to 40 times with 125 ms between tries, so a move that keeps failing gives up after 39
// waits, just under 5 seconds. An existing target ends it at once, because waiting must not turn
// into overwriting.
Status move_with_retry(const fs::path& src, const fs::path& dst, const RestoreFileOps& ops) {
  int last = 0;
  for (int attempt = 1; attempt <= kMoveAttempts; ++attempt) {
    last = ops.rename_noreplace(src, dst);
    if (last == 0) return {};
    if (last == EEXIST || last == ENOTEMPTY) return fail(AppError::restore(already_there(dst)));
    // Gone, or a move that can never work: no point in waiting.
    if (last == ENOENT || last == ENOTDIR || last == ENODEV || last == ENXIO || last == EXDEV || last == EROFS) break;
    if (attempt < kMoveAttempts) ops.sleep_ms(kMoveRetryMs);
  }
  return fail(AppError::restore("Korvane could not move " + src.string() +
                                " yet. Close Korvane completely and open it again to finish putting your backup back (" +
                                errtext(last) + ")"));
}

// The files move one at a time, so a failure or crash can leave the set split. Running the same
// call again finishes it: files already moved have no source and are skipped. The caller's order
// decides which half-done states can exist.
Status restore_move_store_files(const fs::path& source, const fs::path& target,
                                std::initializer_list<std::string_view> order, const RestoreFileOps& ops) {
  for (std::string_view suffix : order) {
    const fs::path src = source.string() + std::string(suffix);
    const fs::path dst = target.string() + std::string(suffix);
    if (!present(src)) continue;
    if (present(dst)) return fail(AppError::restore(already_there(dst)));
    if (auto r = move_with_retry(src, dst, ops); !r) return r;
  }
  return {};
}

AppError restore_stuck_error(const BackupPaths& paths) {
  std::string extra;
  std::error_code ec;
  // A missing or unreadable staging folder sets ec and ends the loop, leaving out the extra hint.
  for (fs::directory_iterator it(paths.staging, ec), end; !ec && it != end; it.increment(ec)) {
    std::string n = it->path().filename().string();
    if (n.starts_with("staged-") && n.ends_with(".db")) {
      extra = " The backup you chose is also still in " + paths.staging.string() +
              ", under a name that starts with \"staged\".";
      break;
    }
  }
  return AppError::restore(
      "Korvane stopped part-way through putting a backup back, and could not find the data that was here before. "
      "Nothing has been deleted. Look in " +
      paths.backups.string() +
      " for a file whose name starts with \"dirurar.pre-restore\". That is your business data, and copying it "
      "somewhere safe is the first thing to do." +
      extra + " Korvane will try again the next time it opens.");
}

// Uses the recorded copy when it is still there, otherwise the first of the listed set-asides. On
// failure the staging folder and the ticket stay, so the next start can try again.
RestoreOutcome restore_put_back(const BackupPaths& paths, const std::optional<fs::path>& recorded,
                                const std::string& reason, const RestoreFileOps& ops) {
  phase(ops, "put-back");
  fs::path chosen;
  std::optional<int64_t> older_ms;
  if (recorded && present(*recorded)) {
    chosen = *recorded;
  } else {
    auto list = list_set_asides(paths.backups);
    if (list.empty()) return RestoreOutcome::failed(restore_stuck_error(paths));
    chosen = paths.backups / list.front().file;
    // Being set also marks that the copy is not the one this restore recorded, which turns the
    // result into PutBackOlder.
    older_ms = list.front().modified_ms;
  }
  const fs::path live = live_path(paths);
  if (!present(live)) {
    // A live side file without its store would be taken for the copy's own.
    const int64_t now = ops.now_ms();
    for (const char* s : {"-wal", "-shm"}) {
      const fs::path side = live.string() + s;
      // A live side file is renamed away only when the copy brings its own. Without one, the live
      // file stays, since an interrupted move may have left the copy's own side file there. If the
      // rename fails, the move below stops at the existing target.
      if (present(side) && present(chosen.string() + s)) {
        ops.rename_noreplace(side, side.string() + ".orphan-" + std::to_string(now));
      }
    }
  }
  // The main file goes last, so a live store appears only after its side files are in place. The
  // rollback phase relies on this to tell a finished put-back from a half-done one.
  if (auto r = restore_move_store_files(chosen, live, {"-wal", "-shm", ""}, ops); !r) {
    return RestoreOutcome::failed(r.error());
  }
  // The moves are synced before staging is deleted, so the deletion does not reach the disk ahead
  // of them.
  ops.sync_dir(paths.data);
  ops.sync_dir(paths.backups);
  ops.remove_tree(paths.staging);
  if (older_ms) {
    RestoreOutcome o = outcome(RestoreOutcome::Kind::PutBackOlder, reason);
    o.set_aside_ms = *older_ms;
    return o;
  }
  return outcome(RestoreOutcome::Kind::RolledBack, reason);
}

// Gathers the facts first, then picks one action from the phase and from whether the staged, live
// and set-aside files exist. Nothing is moved until the facts are complete.
RestoreOutcome restore_apply_pending(const BackupPaths& paths, const RestoreFileOps& ops) {
  const fs::path pending = pending_path(paths);
  const fs::path live = live_path(paths);
  // 1. A staged copy that was never confirmed ends here.
  if (!present(pending)) {
    ops.remove_tree(paths.staging);
    return outcome(RestoreOutcome::Kind::NothingPending);
  }
  // 2.
  auto ticket = restore_ticket_read(pending);
  if (!ticket) {
    RestoreOutcome o;
    // Without a ticket there is no armed time to name this restore's set-aside copy. A live store
    // is therefore left untouched, and only when it is missing is a listed copy put back.
    if (present(live)) {
      o = outcome(RestoreOutcome::Kind::Refused, kUnreadable);
    } else {
      o = restore_put_back(paths, std::nullopt, kUnreadable, ops);
    }
    // A failure leaves the ticket where it is, because restore_finish does nothing for Failed, so
    // the flag would have no use.
    if (o.kind != RestoreOutcome::Kind::Failed) o.ticket_unreadable = true;
    return o;
  }
  // 3. The facts.
  const bool name_ok = plain_name(ticket->staged_file);
  // A name that is not plain is replaced by a fixed one, so the renames below stay inside the
  // staging folder. Such a copy counts as missing whatever is on disk.
  const fs::path staged = paths.staging / (name_ok ? ticket->staged_file : std::string("staged-invalid.db"));
  const bool staged_exists = name_ok && present(staged);
  bool staged_ok = false;
  // Why a staged copy that is there cannot be taken.
  std::string not_taken = kNotWhole;
  if (staged_exists) {
    auto d = file_sha256(staged);
    // A digest that cannot be computed counts as a mismatch.
    staged_ok = d && *d == ticket->sha256;
    // The ticket and the copy are files in the data folder that anything
    // able to write there could have put in place: the copy is taken only
    // when it passes, now, every check that staging makes.
    if (staged_ok) {
      if (auto checked = restore_copy_check(staged); !checked) {
        staged_ok = false;
        not_taken = std::string(kNotTaken) + " (" + checked.error().message + ")";
      }
    }
  }
  // The name is derived from the ticket's armed time, so each start of the same restore finds the
  // same path. An armed_ms of 1700000000000 gives the prefix followed by "1700000000000.db".
  const fs::path set_aside = paths.backups / (std::string(kSetAsidePrefix) + std::to_string(ticket->armed_ms) + ".db");
  const bool set_aside_exists = present(set_aside);
  const bool live_exists = present(live);
  const std::string& ph = ticket->phase;

  // The live store is not touched. The rename's result is ignored because this also runs when the
  // staged copy is gone.
  auto refuse = [&](const std::string& reason) {
    ops.rename_replace(staged, staged.string() + ".refused");
    return outcome(RestoreOutcome::Kind::Refused, reason);
  };
  auto rollback = [&]() {
    phase(ops, "rollback");
    RestoreTicket t = *ticket;
    t.phase = "rollback";
    // The phase is written before anything moves. If the ticket still said "promoted", a crash
    // after the put-back would leave a live store and no staged copy, which the table reads as a
    // completed restore.
    if (auto w = ops.write_ticket(pending, t); !w) return RestoreOutcome::failed(w.error());
    ops.rename_replace(staged, staged.string() + ".refused");
    return restore_put_back(paths, set_aside, not_taken, ops);
  };
  auto promote = [&]() {
    if (!ops.create_dirs(paths.backups)) {
      return RestoreOutcome::failed(AppError::restore("could not prepare the backups folder: " + errtext(errno)));
    }
    phase(ops, "wait");
    // The wait applies only while a live store exists; a resumed run that has already set it aside
    // goes straight on. Up to 40 checks are made, and giving up here leaves the files and the
    // ticket as they were.
    for (int attempt = 1; present(live); ++attempt) {
      if (!ops.store_in_use(paths.data)) break;
      if (attempt >= kMoveAttempts) {
        return RestoreOutcome::failed(AppError::restore(
            "your data file is still open on this computer, so nothing was moved and nothing was deleted. Wait a "
            "few seconds and open Korvane again. It will finish putting your backup back on its own."));
      }
      ops.sleep_ms(kMoveRetryMs);
    }
    phase(ops, "set-aside");
    // The main file goes first. After a crash in between, the next start sees no live store, skips
    // the wait and moves the remaining side files to the same set-aside name.
    if (auto r = restore_move_store_files(live, set_aside, {"", "-wal", "-shm"}, ops); !r) {
      return RestoreOutcome::failed(r.error());
    }
    // Both folders are synced before the ticket is rewritten, so "promoted" is not recorded ahead
    // of the moves it stands for.
    ops.sync_dir(paths.backups);
    ops.sync_dir(paths.data);
    phase(ops, "promoted");
    RestoreTicket t = *ticket;
    t.phase = "promoted";
    // This must come before the move-in. A crash just after the move leaves a live store and no
    // staged copy, and only this phase tells that from a backup that went missing while the old
    // store was still live.
    if (auto w = ops.write_ticket(pending, t); !w) return RestoreOutcome::failed(w.error());
    phase(ops, "move-in");
    // On failure the staged copy and the ticket remain and the old store is set aside, so the next
    // start promotes again.
    if (auto r = move_with_retry(staged, live, ops); !r) return RestoreOutcome::failed(r.error());
    ops.sync_dir(paths.data);
    phase(ops, "moved-in");
    ops.remove_tree(paths.staging);
    RestoreOutcome o = outcome(RestoreOutcome::Kind::Completed);
    o.snapshot_ms = ticket->snapshot_ms;
    // A first restore on a machine without a store sets nothing aside.
    if (present(set_aside)) o.set_aside_file = set_aside.filename().string();
    return o;
  };

  // 4. The decision table.
  if (ph == "rollback") {
    if (live_exists) {
      ops.remove_tree(paths.staging);
      return outcome(RestoreOutcome::Kind::RolledBack, kNotWhole);
    }
    if (set_aside_exists) return rollback();
    if (staged_ok) return promote();
    return RestoreOutcome::failed(restore_stuck_error(paths));
  }
  // Covers a first run as well as one interrupted before the move-in, since promote skips what is
  // already done.
  if (staged_ok) return promote();
  if (staged_exists && live_exists) return refuse(not_taken);
  if (!staged_exists && live_exists) {
    // "promoted" is written once the old store is out of the way, so a live store with no staged
    // copy means the move-in went through and only the tidying was left.
    if (ph == "promoted") {
      ops.remove_tree(paths.staging);
      RestoreOutcome o = outcome(RestoreOutcome::Kind::CompletedAfterRestart);
      o.snapshot_ms = ticket->snapshot_ms;
      if (present(set_aside)) o.set_aside_file = set_aside.filename().string();
      return o;
    }
    return refuse(kGone);
  }
  // No live store and no usable staged copy: the old store was set aside earlier and goes back.
  if (set_aside_exists) return rollback();
  return RestoreOutcome::failed(restore_stuck_error(paths));
}

void restore_finish(const BackupPaths& paths, const RestoreOutcome& o, const RestoreFileOps& ops) {
  // Failed keeps the ticket so that the next start tries again.
  if (o.kind == RestoreOutcome::Kind::NothingPending || o.kind == RestoreOutcome::Kind::Failed) return;
  const fs::path pending = pending_path(paths);
  if (o.ticket_unreadable) {
    // Renaming keeps the unreadable ticket for inspection while freeing the pending name, so the
    // next start does not meet it again.
    ops.rename_replace(pending, pending.string() + ".refused");
  } else {
    ops.remove_file(pending);
  }
  // Without the sync, a power cut could bring the ticket back and the finished restore would be
  // judged again.
  ops.sync_dir(paths.data);
}

// ---- the outcome's record

std::string utc_date(int64_t ms) {
  int64_t days = ms / 86400000;
  // Division truncates toward zero, so times before 1970 need one day less. For ms = -1 the
  // quotient is 0 and the remainder -1, giving day -1, which is 1969-12-31.
  if (ms % 86400000 < 0) --days;
  // Days to civil date (proleptic Gregorian), after H. Hinnant.
  int64_t z = days + 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t y = yoe + era * 400;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Months are counted from March as 0. Continuing with ms = 0, doy is 306, mp 10, d 1 and m 1;
  // January and February belong to the next civil year, so y becomes 1970.
  const int64_t mp = (5 * doy + 2) / 153;
  const int64_t d = doy - (153 * mp + 2) / 5 + 1;
  const int64_t m = mp < 10 ? mp + 3 : mp - 9;
  if (m <= 2) ++y;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04lld-%02lld-%02lld", static_cast<long long>(y), static_cast<long long>(m),
                static_cast<long long>(d));
  return buf;
}

// An empty result, for NothingPending and Failed, tells restore_record_outcome to write nothing.
std::string restore_classification(const RestoreOutcome& o) {
  switch (o.kind) {
    case RestoreOutcome::Kind::Completed:
    case RestoreOutcome::Kind::CompletedAfterRestart: return "restore_completed";
    case RestoreOutcome::Kind::Refused: return "restore_refused";
    case RestoreOutcome::Kind::RolledBack: return "restore_rolled_back";
    case RestoreOutcome::Kind::PutBackOlder: return "restore_put_back_older";
    default: return {};
  }
}

namespace {

std::string action_log_text_of(const RestoreOutcome& o) {
  switch (o.kind) {
    case RestoreOutcome::Kind::Completed:
      if (o.set_aside_file.empty()) {
        return "restored from your backup made " + utc_date(o.snapshot_ms) +
               " (UTC); there was no store here before it to keep";
      }
      return "restored from your backup made " + utc_date(o.snapshot_ms) +
             " (UTC); what was here before is kept in the backups folder as \"" + o.set_aside_file + "\"";
    case RestoreOutcome::Kind::CompletedAfterRestart:
      return "restore from your backup made " + utc_date(o.snapshot_ms) + " (UTC) finished after an interrupted restart";
    case RestoreOutcome::Kind::Refused: return "that restore did not happen and nothing was changed: " + o.reason;
    case RestoreOutcome::Kind::RolledBack:
      return "that restore did not happen; what was here before was put back: " + o.reason;
    case RestoreOutcome::Kind::PutBackOlder:
      return "that restore did not happen; the store put back was set aside on " + utc_date(o.set_aside_ms) +
             " (UTC), not by this restore: " + o.reason;
    default: return {};
  }
}

// The sends of the backup that stayed behind, as a sentence; "" for none.
std::string sends_dropped_text(const RestoreOutcome& o) {
  if (o.sends_dropped <= 0) return {};
  if (o.sends_dropped == 1) return "An approved send from the backup was not sent.";
  return std::to_string(o.sends_dropped) + " approved sends from the backup were not sent.";
}

std::string action_log_text(const RestoreOutcome& o) {
  std::string text = action_log_text_of(o);
  if (std::string dropped = sends_dropped_text(o); !dropped.empty()) {
    // The sentence is joined on as a clause, so its first letter is lowered and its full stop cut:
    // "An approved send ... not sent." becomes "; an approved send ... not sent". A leading digit
    // is unchanged. The unsigned cast is needed because tolower is undefined for negative values.
    dropped[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(dropped[0])));
    text += "; " + dropped.substr(0, dropped.size() - 1);
  }
  return text;
}

std::string notice_text_of(const RestoreOutcome& o) {
  switch (o.kind) {
    case RestoreOutcome::Kind::Completed:
    case RestoreOutcome::Kind::CompletedAfterRestart:
      return "Restored from your backup made " + utc_date(o.snapshot_ms) +
             ". What was here before is kept in the backups folder. Nothing was thrown away.";
    case RestoreOutcome::Kind::Refused: return "That restore didn't happen. Nothing was changed. Your data is exactly as it was.";
    case RestoreOutcome::Kind::RolledBack:
      return "That restore didn't happen. What was here before was put back. Nothing was lost.";
    case RestoreOutcome::Kind::PutBackOlder:
      return "That restore didn't happen. Korvane put back the copy of your data it saved on " +
             utc_date(o.set_aside_ms) + ". Have a look and check it holds what you expect.";
    default: return {};
  }
}

}  // namespace

std::string restore_notice_text(const RestoreOutcome& o) {
  std::string text = notice_text_of(o);
  if (std::string dropped = sends_dropped_text(o); !dropped.empty()) text += " " + dropped;
  return text;
}

// The outcome's kind decides which fields hold meaning; times and counts that do not belong to it
// are written as 0.
void restore_record_outcome(Sqlite& db, const RestoreOutcome& o) {
  const std::string cls = restore_classification(o);
  if (cls.empty()) return;
  const std::string text = action_log_text(o);
  std::fprintf(stderr, "[korvane-harness] %s: %s\n", cls.c_str(), text.c_str());
  db_log_system_migration(db, cls, text);
  const bool completed =
      o.kind == RestoreOutcome::Kind::Completed || o.kind == RestoreOutcome::Kind::CompletedAfterRestart;
  const int64_t now = now_unix_ms();
  Json notice = Json::object();
  notice["kind"] = cls;
  notice["text"] = restore_notice_text(o);
  notice["at_ms"] = now;
  notice["seen"] = false;
  notice["snapshot_ms"] = completed ? o.snapshot_ms : 0;
  notice["set_aside_ms"] = o.kind == RestoreOutcome::Kind::PutBackOlder ? o.set_aside_ms : 0;
  notice["sends_dropped"] = completed ? o.sends_dropped : 0;
  // One fixed key holds the latest outcome, so recording the same restore again after a crash
  // replaces the notice instead of adding a second.
  if (auto st = db.prepare("INSERT OR REPLACE INTO settings (key, value_json, updated_at_ms) VALUES (?1, ?2, ?3)")) {
    (void)st->bind_all(std::string(kLastRestoreKey), json_dump(notice), now).run();
  }
  if (completed) {
    // The second-copy status that came with the restored store is not ours.
    if (auto st = db.prepare("DELETE FROM settings WHERE key = ?1")) {
      (void)st->bind_all(std::string("backup_offsite_v1")).run();
    }
  }
}

void restore_keep_panic_stop(Sqlite& db, const BackupPaths& paths, const RestoreOutcome& o) {
  const bool completed =
      o.kind == RestoreOutcome::Kind::Completed || o.kind == RestoreOutcome::Kind::CompletedAfterRestart;
  // Without a set-aside file there is no earlier store whose stop could be carried over.
  if (!completed || o.set_aside_file.empty()) return;
  bool was_on = true;  // a store that cannot show the stop was off counts as on
  {
    std::string err;
    auto old = Sqlite::open((paths.backups / o.set_aside_file).string(), &err, /*read_only=*/true);
    if (old) {
      // Waits up to 5 seconds if another connection has the old store locked, rather than failing
      // at once.
      sqlite3_busy_timeout(old->raw(), 5000);
      if (auto st = old->prepare("SELECT value_json FROM settings WHERE key = ?1")) {
        st->bind_all(std::string(kKillSwitchSetting));
        // Once the query has run, a missing row, a null or a value other than "true" counts as
        // off. If the open, the prepare or the step fails, was_on keeps its starting value of
        // true.
        if (auto row = st->step()) was_on = *row && !st->is_null(0) && st->text(0) == "true";
      }
    }
  }
  if (!was_on) return;
  bool kept = false;
  if (auto st = db.prepare("INSERT OR REPLACE INTO settings (key, value_json, updated_at_ms) VALUES (?1, ?2, ?3)")) {
    kept = st->bind_all(std::string(kKillSwitchSetting), std::string("true"), now_unix_ms()).run().has_value();
  }
  // Said only once the row reads back as on: a write that reports success
  // is not proof that it stayed.
  if (kept) {
    // Reset first, so a read-back that fails to run is reported as not kept.
    kept = false;
    if (auto st = db.prepare("SELECT value_json FROM settings WHERE key = ?1")) {
      st->bind_all(std::string(kKillSwitchSetting));
      if (auto row = st->step()) kept = *row && !st->is_null(0) && st->text(0) == "true";
    }
  }
  std::fprintf(stderr, "[korvane-harness] %s\n",
               kept ? "the panic stop was on before the restore and stays on"
                    : "the panic stop was on before the restore and could not be kept on in the restored store");
}

// ---- the store lock

RestoreApplyLock::RestoreApplyLock(const fs::path& data_dir) {
  // Close-on-exec matters because a flock belongs to the open file: a child that inherited the
  // descriptor would keep the lock after this object is gone.
  fd_ = ::open((data_dir / kRestoreApplyLockName).c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd_ < 0) return;  // without it a start still applies, as before
  // Blocks with no time limit while another start holds the lock, and tries again when a signal
  // interrupts it.
  while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
  }
}

RestoreApplyLock::~RestoreApplyLock() {
  // Closing the descriptor releases the lock. The lock file itself stays on disk.
  if (fd_ >= 0) ::close(fd_);
}

namespace {
std::mutex g_lock_mu;
// Guarded by g_lock_mu. The descriptors stay open on purpose, since closing one would give up the
// shared lock.
std::map<std::string, int> g_lock_fds;  // lock path → the fd this process holds
}  // namespace

void store_lock_hold(const fs::path& data_dir) {
  const std::string path = (data_dir / kStoreLockName).string();
  std::lock_guard lk(g_lock_mu);
  if (g_lock_fds.count(path)) return;
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  // A restore's probe holds the lock exclusively only for an instant.
  for (int i = 0; i < 50; ++i) {
    // Tries 50 times, 10 ms apart, so about half a second in all. On success the descriptor is
    // kept in the map and not closed.
    if (::flock(fd, LOCK_SH | LOCK_NB) == 0) {
      g_lock_fds[path] = fd;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::close(fd);
}

namespace {
// Whether any process holds a record lock on the file: SQLite's own locks,
// which a database browser or a sync tool with the store open holds (on the
// store, and in WAL mode on its -shm file for as long as it is connected).
bool record_locked(const fs::path& p) {
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  struct flock probe{};
  // Asks about a write lock because that conflicts with both read and write locks; a read probe
  // would miss shared holders. F_GETLK takes no lock itself.
  probe.l_type = F_WRLCK;
  probe.l_whence = SEEK_SET;
  probe.l_start = 0;
  probe.l_len = 0;  // the whole file, SQLite's lock bytes included
  // The kernel sets l_type to F_UNLCK when nothing conflicts. Locks of the calling process are not
  // reported.
  bool held = ::fcntl(fd, F_GETLK, &probe) == 0 && probe.l_type != F_UNLCK;
  ::close(fd);
  return held;
}
}  // namespace

bool store_lock_in_use(const fs::path& data_dir) {
  const std::string path = (data_dir / kStoreLockName).string();
  {
    std::lock_guard lk(g_lock_mu);
    // This process's own hold is not another process's. It also means this
    // process has the store open, and closing a probe's descriptor below
    // would drop this process's own SQLite locks on it.
    if (g_lock_fds.count(path)) return false;
  }
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool busy = false;
  // An exclusive lock cannot be had while another process holds the shared one, and LOCK_NB makes
  // that show at once instead of waiting.
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
    ::flock(fd, LOCK_UN);
  } else {
    // Only EWOULDBLOCK shows that someone holds the lock; another error says nothing about a
    // holder.
    busy = errno == EWOULDBLOCK;
  }
  ::close(fd);
  if (busy) return true;
  // Other programs know nothing of our lock file; SQLite's locks show them.
  const fs::path store = data_dir / kStoreFileName;
  return record_locked(store) || record_locked(sidecar_path(store, "-shm"));
}

// ---- the restart

namespace {

bool process_gone(pid_t pid) {
  // Signal 0 sends nothing and just checks that the process exists. Other errors, such as EPERM,
  // mean it is still there.
  if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
  // An ended process that its parent has not reaped yet still answers kill.
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return true;
  // The line reads "pid (name) state ...", and the name may itself contain spaces or brackets, so
  // the last bracket is the one that counts. In "42 (a) b) Z 1" the state is two characters after
  // it, and Z marks a zombie.
  auto close_paren = line.rfind(')');
  return close_paren != std::string::npos && close_paren + 2 < line.size() && line[close_paren + 2] == 'Z';
}

}  // namespace

bool restart_wait_for_previous(int timeout_ms) {
  const char* v = std::getenv(kRestartFromPidEnv);
  if (!v) return false;
  char* end = nullptr;
  long pid = std::strtol(v, &end, 10);
  ::unsetenv(kRestartFromPidEnv);
  // A value such as "12x", a pid of 1 or less, or this process's own leaves nothing to wait for,
  // yet this is still a restarted copy, so the answer is true.
  if (!end || *end != '\0' || pid <= 1 || pid == ::getpid()) return true;
  // A pidfd becomes readable when its process ends, so the poll returns at that moment. If none
  // can be opened, the loop below checks every 25 ms instead. Running out of time also answers
  // true.
  int pfd = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
  if (pfd >= 0) {
    pollfd p{pfd, POLLIN, 0};
    ::poll(&p, 1, timeout_ms);
    ::close(pfd);
    return true;
  }
  for (int waited = 0; waited < timeout_ms && !process_gone(static_cast<pid_t>(pid)); waited += 25) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return true;
}

Status restart_program(AppHandle& app) {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  const std::string cmdline = ss.str();
  std::vector<std::string> args;
  for (size_t at = 0; at < cmdline.size();) {
    // Arguments are separated by NUL bytes, and empty ones are kept: "a", NUL, NUL, "b", NUL gives
    // "a", "" and "b".
    size_t z = cmdline.find('\0', at);
    if (z == std::string::npos) z = cmdline.size();
    args.emplace_back(cmdline.substr(at, z - at));
    at = z + 1;
  }
  if (args.empty()) return fail(AppError::restore("could not restart Korvane: its command line could not be read"));
  std::vector<std::string> env;
  const std::string key = std::string(kRestartFromPidEnv) + "=";
  for (char** e = environ; e && *e; ++e) {
    // An older value of the variable is dropped, so the child sees just the one added below.
    if (!std::string_view(*e).starts_with(key)) env.emplace_back(*e);
  }
  env.push_back(key + std::to_string(::getpid()));
  std::vector<char*> argv, envp;
  // These pointers lead into the strings of args and env, so neither vector may change before the
  // spawn.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  // Blocked and ignored signals would otherwise carry over into the new program, so the mask is
  // emptied and the handling set to default.
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  // Its own process group, so that ending this program's children leaves it be.
  posix_spawnattr_setpgroup(&attr, 0);
  // The attributes set above have no effect unless their flags are given here.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);  // standard streams only
  std::fflush(stdout);
  std::fflush(stderr);
  pid_t child = 0;
  // The program's own file by its real path: spawned through the /proc link,
  // the new process would be named "exe" in every process list.
  std::error_code link_ec;
  std::string self = std::filesystem::read_symlink("/proc/self/exe", link_ec).string();
  // Linux adds " (deleted)" to the link's target once the file was removed or replaced. The /proc
  // link still opens the running program then.
  if (link_ec || self.empty() || self.ends_with(" (deleted)") || !std::filesystem::exists(self)) self = "/proc/self/exe";
  int rc = ::posix_spawn(&child, self.c_str(), &fa, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  // posix_spawn returns the error number itself, so errno is not consulted.
  if (rc != 0) return fail(AppError::restore("could not restart Korvane: " + errtext(rc)));
  std::fprintf(stderr, "[korvane-harness] restarting to put the backup back (new process %d)\n",
               static_cast<int>(child));
  // Reached only after the spawn succeeded, so a failed restart leaves this process running. The
  // new copy waits for this one to end.
  app.exit(0);
  return {};
}

// ---- commands

Status confirm_restore_at(const BackupPaths& paths, int64_t now_ms, const std::function<Status()>& restart) {
  auto ticket = restore_ticket_read(paths.staging / kStagedTicketName);
  if (!ticket || !plain_name(ticket->staged_file)) {
    return fail(AppError::restore("there is no backup waiting to be put back. Choose one first"));
  }
  // The copy is hashed again because time has passed since it was staged and it may have changed.
  auto digest = file_sha256(paths.staging / ticket->staged_file);
  if (!digest) return fail(AppError::restore(digest.error()));
  if (*digest != ticket->sha256) {
    std::error_code ec;
    // The changed copy is removed together with its ticket, so it cannot be confirmed a second
    // time.
    fs::remove_all(paths.staging, ec);
    return fail(AppError::restore("that backup changed while it was waiting. Nothing here was changed. Choose it again."));
  }
  ticket->phase = "armed";
  // This time later names the set-aside copy.
  ticket->armed_ms = now_ms;
  std::error_code ec;
  fs::create_directories(paths.backups, ec);
  if (ec && !fs::is_directory(paths.backups)) {
    return fail(AppError::restore("could not prepare the restore: " + ec.message()));
  }
  ::chmod(paths.backups.c_str(), 0700);
  // Writing this ticket is what arms the restore; a start without it deletes the staged copy. If
  // the restart then fails, the ticket stays and the next start applies the restore.
  if (auto w = restore_ticket_write(paths.data / kPendingTicketName, *ticket); !w) return w;
  return restart();
}

Status db_confirm_restore(AppHandle& app) {
  auto paths = backup_paths();
  if (!paths) return fail(paths.error());
  return confirm_restore_at(*paths, now_unix_ms(), [&app] { return restart_program(app); });
}

Status db_cancel_staged_restore() {
  auto paths = backup_paths();
  if (!paths) return fail(paths.error());
  std::error_code ec;
  // The ticket goes first. In the other order, a crash in between would leave an armed ticket
  // whose copy is gone, and the next start would report a refused restore.
  fs::remove(paths->data / kPendingTicketName, ec);
  fs::remove_all(paths->staging, ec);
  return {};
}

}  // namespace korvane
