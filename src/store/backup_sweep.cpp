#include "store/backup_sweep.h"

#include <limits>

#include "kernel/helpers.h"
#include "store/backups.h"
#include "store/settings.h"

namespace korvane {

void to_json(Json& j, const BackupSweepOutcome& o) {
  j = Json::object();
  j["outcome"] = o.outcome;
  j["file"] = o.file;
  j["bytes"] = o.bytes;
  j["modified_ms"] = o.modified_ms;
  j["pruned"] = o.pruned;
  j["offsite"] = o.offsite;
  j["offsite_folder"] = o.offsite_folder;
  j["offsite_landed_ms"] = o.offsite_landed_ms;
  j["error"] = o.error;
}

bool backup_cadence_is_manual(const std::optional<std::string>& stored) {
  if (!stored) return false;
  auto j = json_parse(*stored);
  return j && j->is_string() && j->get_ref<const std::string&>() == "manual";
}

namespace {
// a - b without overflow.
int64_t saturating_sub(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_sub_overflow(a, b, &r)) {
    return b < 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  }
  return r;
}
}  // namespace

Result<BackupSweepOutcome> db_backup_sweep(DbState& s, const SweepOptions& opt) {
  auto dir = backups_dir();
  if (!dir) return fail(dir.error());
  auto listed = backup_list_snapshots(*dir);
  int64_t now = opt.now ? opt.now() : now_unix_ms();
  auto cadence = db_read_setting(s, kBackupCadenceKey);
  bool manual = cadence && backup_cadence_is_manual(*cadence);

  BackupSweepOutcome out;
  if (opt.paused) {
    out.outcome = "stopped";
    return out;
  }
  if (manual) {
    out.outcome = "manual";
    return out;
  }
  // The newest snapshot decides, and a time a little in the future counts as
  // fresh too. One stamped more than a day ahead was taken under a wrong
  // clock: it must not hold off every automatic backup until that date.
  for (const BackupFileEntry& e : listed) {
    if (saturating_sub(e.modified_ms, now) > kSnapshotFreshMs) continue;
    if (saturating_sub(now, e.modified_ms) <= kSnapshotFreshMs) {
      out.outcome = "fresh";
      return out;
    }
    break;
  }
  auto snap = backup_snapshot_locked(s, *dir, now, opt.snapshot);
  if (!snap) {
    if (snap.error().store_closed) return fail(snap.error().error);
    out.outcome = "failed";
    out.error = app_error_text(snap.error().error);
    return out;
  }
  out.pruned = backup_prune_keep_newest(*dir);
  // One clock for the whole sweep: the second copy's times come from it too.
  OffsiteHooks clock_only{opt.now, nullptr};
  const OffsiteHooks* off_hooks = opt.offsite ? opt.offsite : (opt.now ? &clock_only : nullptr);
  OffsiteStatus off = backup_copy_offsite(s, *dir, *snap, off_hooks);
  out.outcome = "done";
  out.file = snap->file;
  out.bytes = snap->bytes;
  out.modified_ms = snap->modified_ms;
  out.offsite = off.folder.empty() ? "none" : (off.ok ? "ok" : "failed");
  out.offsite_folder = off.folder;
  out.offsite_landed_ms = off.landed_ms;
  return out;
}

}  // namespace korvane
