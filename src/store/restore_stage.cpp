#include "store/restore_stage.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <set>
#include <system_error>
#include <vector>

#include "common/utf8.h"
#include "kernel/helpers.h"
#include "platform/file_dialogs.h"
#include "store/db.h"
#include "store/restore_ticket.h"
#include "store/schema.h"
#include "store/schema_layout.h"

namespace korvane {

namespace fs = std::filesystem;

void to_json(Json& j, const StagedRestoreReport& r) {
  j = Json::object();
  j["staged_file"] = r.staged_file;
  j["sha256"] = r.sha256;
  j["bytes"] = r.bytes;
  j["snapshot_ms"] = r.snapshot_ms;
  j["source"] = r.source;
  j["schema_version"] = r.schema_version;
  j["customers"] = r.customers;
  j["conversations"] = r.conversations;
  j["cards"] = r.cards;
  j["memory"] = r.memory;
  j["quotes"] = r.quotes;
  j["live_customers"] = r.live_customers;
  j["live_conversations"] = r.live_conversations;
  j["live_cards"] = r.live_cards;
  j["live_memory"] = r.live_memory;
  j["live_quotes"] = r.live_quotes;
  j["live_error"] = r.live_error;
}

namespace {

constexpr const char* kNothingChanged = "Nothing here was changed";

AppError refuse(std::string m) { return AppError::restore(std::move(m)); }

// Runs the schema steps on a scratch copy of the file; empty when they all
// succeed, else why the first one failed. The file itself is not changed.
std::string schema_steps_failure(const fs::path& file) {
  const fs::path scratch = file.string() + ".upgrade-check";
  std::error_code ec;
  fs::copy_file(file, scratch, fs::copy_options::overwrite_existing, ec);
  if (ec) return "a scratch copy could not be made: " + ec.message();
  std::string why;
  {
    std::string err;
    auto db = Sqlite::open(scratch.string(), &err);
    if (!db) {
      why = "the scratch copy could not be opened: " + err;
    } else {
      (void)db->exec("PRAGMA synchronous=OFF");
      if (auto r = db_migrate(*db); !r) why = r.error().message;
    }
  }
  remove_with_sidecars(scratch);
  return why;
}

// The leftovers of the checks' own connections beside the copy.
void remove_side_files(const fs::path& part) {
  std::error_code ec;
  for (const char* s : {"-wal", "-shm", "-journal"}) fs::remove(sidecar_path(part, s), ec);
}

std::string text_query(Sqlite& db, const char* sql, bool* ok) {
  *ok = false;
  auto st = db.prepare(sql);
  if (!st) return {};
  auto r = st->step();
  if (!r || !*r) return {};
  *ok = true;
  return st->text(0);
}

void take_counts(Sqlite& db, int64_t* out) {
  const char* tables[] = {"customers", "conversations", "cards", "long_term_facts", "quotes"};
  for (int i = 0; i < 5; ++i) out[i] = store_table_count(db, tables[i]);
}

}  // namespace

std::string restore_schema_mismatch(Sqlite& db, int64_t version) {
  auto have = schema_layout_read(db);
  if (!have) return "its list of schema objects could not be read";
  auto want = schema_layout_at_version(version);
  if (!want) return "the expected schema could not be built";
  return schema_layout_difference(*have, *want, schema_later_columns(version));
}

namespace {

// The interface's numbers are doubles: the next row's number must be at most
// this to reach it exactly (beyond it two rows read as one), and a store near
// the end of SQLite's range stops taking rows altogether. No store in real
// use comes anywhere near it.
constexpr int64_t kRowNumberLimit = (int64_t{1} << 53) - 1;

// The tables the steps make up to `version` whose row ids SQLite counts in
// sqlite_sequence.
std::set<std::string> counted_tables(int64_t version) {
  std::set<std::string> out;
  auto want = schema_layout_at_version(version);
  if (!want) return out;
  for (const auto& [key, o] : *want) {
    if (o.type != "table") continue;
    for (const auto& f : o.facts) {
      if (f.rfind("column ", 0) == 0 && f.find(" autoincrement") != std::string::npos) out.insert(o.name);
    }
  }
  return out;
}

// What SQLite's own counter table holds must be what it writes itself: one
// row for each counted table at most, a whole number from 0 up. A counter or
// a row id at the top of the range leaves the table unable to take another
// row: *used_up is set then.
std::string sequence_difference(Sqlite& db, int64_t version, std::string* used_up) {
  const std::set<std::string> counted = counted_tables(version);
  std::set<std::string> seen;
  auto st = db.prepare("SELECT name, seq FROM sqlite_sequence");
  if (!st) return counted.empty() ? std::string() : "sqlite_sequence could not be read";
  for (;;) {
    auto r = st->step();
    if (!r) return "sqlite_sequence could not be read";
    if (!*r) break;
    if (sqlite3_column_type(st->raw(), 0) != SQLITE_TEXT) return "sqlite_sequence: a row without a table name";
    const std::string name = st->text(0);
    if (!counted.count(name)) return "sqlite_sequence: a counter for " + clip_echo(name) + ", which has none";
    if (!seen.insert(name).second) return "sqlite_sequence: two counters for " + name;
    if (sqlite3_column_type(st->raw(), 1) != SQLITE_INTEGER || st->i64(1) < 0) {
      return "sqlite_sequence: the counter of " + name + " is not a whole number from 0 up";
    }
    if (st->i64(1) >= kRowNumberLimit) {
      *used_up = "the counter of " + name + " stands at " + std::to_string(st->i64(1));
      return {};
    }
  }
  for (const auto& table : counted) {
    // The names come from this program's own schema steps.
    auto top = db.query_i64("SELECT max(rowid) FROM " + table);
    if (!top) return "the rows of " + table + " could not be read";
    if (*top && **top >= kRowNumberLimit) {
      *used_up = "a row of " + table + " is numbered " + std::to_string(**top);
      return {};
    }
  }
  return {};
}

}  // namespace

Result<RestoreCopyFacts> restore_copy_check(const fs::path& file) {
  // 11.
  if (auto v = backup_verify_integrity(file); !v) {
    return fail(refuse("that file isn't a Korvane backup, or it didn't arrive whole. Nothing here was changed (" +
                       app_error_text(v.error()) + ")"));
  }
  // 12–15, read-only.
  RestoreCopyFacts facts;
  {
    std::string err;
    auto db = Sqlite::open(file.string(), &err, /*read_only=*/true);
    if (!db) return fail(refuse("that file could not be read. Nothing here was changed (" + err + ")"));
    auto has_settings = db->query_i64("SELECT count(*) FROM sqlite_master WHERE type='table' AND name='settings'");
    if (!has_settings || !*has_settings || **has_settings == 0) {
      return fail(refuse(std::string("that file is a database, but it isn't a Korvane backup. ") + kNothingChanged));
    }
    auto uv = db->query_i64("PRAGMA user_version");
    if (!uv) return fail(refuse("that file could not be read. Nothing here was changed (" + db->errmsg() + ")"));
    facts.version = uv->value_or(0);
    if (facts.version > kSchemaVersion) {
      return fail(refuse(
          "newer-schema: that backup was made by a newer Korvane than this one. Update this app first, then bring "
          "the backup back. Nothing here was changed."));
    }
    // The copy's schema becomes live SQL once restored: a trigger, view or
    // index that this program's schema steps never make must not come
    // along, whatever its name.
    const std::string not_ours = "that file is a database, but its layout isn't one Korvane makes, so it was not taken. ";
    std::string diff = restore_schema_mismatch(*db, facts.version);
    std::string used_up;
    if (diff.empty()) diff = sequence_difference(*db, facts.version, &used_up);
    if (!diff.empty()) return fail(refuse(not_ours + kNothingChanged + " (" + diff + ")"));
    if (!used_up.empty()) {
      return fail(refuse("that backup has used up the numbers Korvane gives its records, so new records could not "
                         "be saved, or told apart, once it came back. " + std::string(kNothingChanged) + " (" + used_up + ")"));
    }
    take_counts(*db, facts.counts);
  }
  remove_side_files(file);
  // An older copy is brought up to date by the schema steps when it is
  // opened after the restore; a step that fails then would leave the program
  // with no store at all, so the steps run here first, on a scratch copy.
  if (facts.version < kSchemaVersion) {
    if (std::string why = schema_steps_failure(file); !why.empty()) {
      return fail(refuse("that backup comes from an older Korvane and could not be brought up to date, so it was "
                         "not taken. " + std::string(kNothingChanged) + " (" + why + ")"));
    }
  }
  return facts;
}

Result<StagedRestoreReport> stage_restore_at(DbState& s, const BackupPaths& paths, const std::string& path,
                                             const std::string& source, int64_t now_ms) {
  // 2. A bare snapshot or set-aside name means that file in the backups folder.
  fs::path chosen = path;
  if (auto name = backup_name_check(path)) chosen = paths.backups / *name;

  // 3.
  struct stat chosen_st {};
  if (::stat(chosen.c_str(), &chosen_st) != 0) {
    return fail(refuse("that file isn't there any more. Nothing here was changed (" + chosen.string() + ")"));
  }
  // 4. The same file as the live store, whatever the path: a symlink or a
  // hard link names the same device and inode.
  struct stat live_st {};
  const fs::path live = paths.data / kStoreFileName;
  if (::stat(live.c_str(), &live_st) == 0 && live_st.st_dev == chosen_st.st_dev &&
      live_st.st_ino == chosen_st.st_ino) {
    return fail(refuse("that is the store Korvane is using right now, not a backup of it. Nothing here was changed"));
  }
  // 5.
  std::error_code ec;
  if (fs::symlink_status(paths.data / kPendingTicketName, ec).type() != fs::file_type::not_found && !ec) {
    return fail(refuse(
        "a backup is already waiting to be put back the next time Korvane opens. Say \"Never mind\" to that one "
        "first, then choose this one. Nothing here was changed."));
  }
  // 6.
  fs::remove_all(paths.staging, ec);
  ec.clear();
  fs::create_directories(paths.staging, ec);
  if (ec) return fail(refuse("could not prepare the restore: " + ec.message()));
  ::chmod(paths.staging.c_str(), 0700);

  // 7.
  const std::string chosen_name = chosen.filename().string();
  std::optional<int64_t> snap = snapshot_name_ms(chosen_name);
  if (!snap) snap = set_aside_name_ms(chosen_name);
  if (!snap) snap = file_mtime_ms(chosen);
  const int64_t snapshot_ms = snap.value_or(now_ms);

  // 8.
  const std::string name = "staged-" + std::to_string(now_ms) + ".db";
  const fs::path staged = paths.staging / name;
  const fs::path part = staged.string() + kPartSuffix;

  // 9.
  const std::string short_read = "that backup couldn't be read all the way through. Nothing here was changed (";
  fs::copy_file(chosen, part, fs::copy_options::overwrite_existing, ec);
  if (ec) {
    remove_with_sidecars(part);
    return fail(refuse(short_read + ec.message() + ")"));
  }
  // The copy keeps its source's mode; it becomes the live store.
  ::chmod(part.c_str(), 0600);
  // 10. Fold a write-ahead log into the copy.
  const fs::path chosen_wal = sidecar_path(chosen, "-wal");
  if (fs::exists(chosen_wal, ec)) {
    fs::copy_file(chosen_wal, sidecar_path(part, "-wal"), fs::copy_options::overwrite_existing, ec);
    if (ec) {
      remove_with_sidecars(part);
      return fail(refuse(short_read + ec.message() + ")"));
    }
    bool folded = false;
    {
      std::string err;
      auto db = Sqlite::open(part.string(), &err);
      if (db) {
        bool ok = false;
        std::string mode = text_query(*db, "PRAGMA journal_mode=DELETE", &ok);
        std::transform(mode.begin(), mode.end(), mode.begin(), [](unsigned char c) { return std::tolower(c); });
        folded = ok && mode == "delete";
      }
    }
    if (!folded) {
      remove_with_sidecars(part);
      return fail(refuse(
          "that backup has unsaved changes that could not be folded in, so it would come back short. Nothing here "
          "was changed. Copy it again from the computer it came from, with Korvane closed there."));
    }
    remove_side_files(part);
  }

  // 11–15 and the checks beyond them, on connections of their own that are
  // closed before the rename.
  auto facts = restore_copy_check(part);
  if (!facts) {
    remove_with_sidecars(part);
    return fail(facts.error());
  }
  const int64_t version = facts->version;
  const int64_t* counts = facts->counts;
  fsync_path(part);

  // 16.
  if (::rename(part.c_str(), staged.c_str()) != 0) {
    return fail(refuse("could not prepare the restore: " + std::error_code(errno, std::generic_category()).message()));
  }
  fsync_path(paths.staging);

  // 17.
  auto digest = file_sha256(staged);
  if (!digest) return fail(refuse(digest.error()));
  const int64_t bytes = file_bytes(staged);

  // 18.
  RestoreTicket t{name, *digest, bytes, snapshot_ms, source, 0, "staged"};
  if (auto w = restore_ticket_write(paths.staging / kStagedTicketName, t); !w) return fail(w.error());

  // 19–20.
  StagedRestoreReport rep;
  rep.staged_file = t.staged_file;
  rep.sha256 = t.sha256;
  rep.bytes = t.bytes;
  rep.snapshot_ms = t.snapshot_ms;
  rep.source = t.source;
  rep.schema_version = version;
  rep.customers = counts[0];
  rep.conversations = counts[1];
  rep.cards = counts[2];
  rep.memory = counts[3];
  rep.quotes = counts[4];
  int64_t live_counts[5] = {};
  {
    std::lock_guard lk(s.mu);
    if (s.conn) {
      take_counts(*s.conn, live_counts);
    } else {
      rep.live_error = "unreadable";
    }
  }
  rep.live_customers = live_counts[0];
  rep.live_conversations = live_counts[1];
  rep.live_cards = live_counts[2];
  rep.live_memory = live_counts[3];
  rep.live_quotes = live_counts[4];
  return rep;
}

Result<StagedRestoreReport> db_stage_restore(DbState& s, const std::string& path,
                                             const std::optional<std::string>& source) {
  const int64_t now = now_unix_ms();
  auto paths = backup_paths();
  if (!paths) return fail(paths.error());
  return stage_restore_at(s, *paths, path, source.value_or("picked"), now);
}

Result<std::optional<std::string>> pick_backup_file(AppHandle& app, const std::optional<std::string>& title,
                                                    const std::optional<std::string>& filter) {
  auto r = pick_file_blocking(app, clip_title(title, kPickBackupTitle),
                              ChooserFilter{clip_title(filter, kPickBackupFilter), "db"});
  if (!r) {
    if (r.error().not_started) return fail(AppError::restore("the chooser could not open: " + r.error().system_error));
    return fail(AppError::restore("the chooser closed unexpectedly"));
  }
  return *r;
}

}  // namespace korvane
