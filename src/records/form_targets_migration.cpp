/*
 * Turns each element of the legacy settings array into a FormTargetRow, inserts those that pass
 * form_target_check and deletes the settings row last. That order carries the recovery: a failed
 * insert returns with the settings row still in place, so a later run can start over, and INSERT
 * OR IGNORE passes over targets that are already there. The report then turns the outcome into log
 * output.
 */
#include "records/form_targets_migration.h"

#include <cstdio>
#include <limits>
#include <string>

#include "common/json.h"
#include "records/form_targets.h"
#include "store/db.h"

namespace korvane {

namespace {

constexpr const char* kKey = "form_targets";

// A whole number that fits a signed 64-bit integer, else 0.
int64_t legacy_int(const Json& el, const char* key) {
  auto it = el.find(key);
  if (it == el.end()) return 0;
  // The JSON library counts unsigned values as integers too, and parses non-negative numbers as
  // unsigned, so this branch takes the negative ones. -5 stays -5, 9223372036854775808 exceeds the
  // signed maximum and gives 0, and 1.5 gives 0.
  if (it->is_number_integer() && !it->is_number_unsigned()) return it->get<int64_t>();
  if (it->is_number_unsigned()) {
    uint64_t u = it->get<uint64_t>();
    return u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? static_cast<int64_t>(u) : 0;
  }
  return 0;
}

// The element as a row, or none when it lacks one of the required values.
std::optional<FormTargetRow> legacy_row(const Json& el) {
  // Key lookups below expect an object, so strings, numbers and nested arrays are turned away
  // first.
  if (!el.is_object()) return std::nullopt;
  FormTargetRow row;
  // Legacy keys differ from the column names: appName fills app_name and title fills window_title.
  for (auto [key, out] : {std::pair<const char*, std::string*>{"id", &row.id},
                          {"name", &row.name},
                          {"appName", &row.app_name},
                          {"title", &row.window_title}}) {
    auto it = el.find(key);
    if (it == el.end() || !it->is_string()) return std::nullopt;
    *out = it->get<std::string>();
  }
  auto labels = el.find("labels");
  if (labels == el.end() || !labels->is_array()) return std::nullopt;
  for (const auto& l : *labels)
    if (!l.is_string()) return std::nullopt;
  // The labels are stored as JSON text, the form that form_target_check parses again. An empty
  // array gets through here and is dropped there.
  row.fields_json = json_dump(*labels);
  // A missing or unusable createdMs becomes 0 and makes the check drop the row, while a
  // fitThreshold of 0 is accepted.
  row.created_ms = legacy_int(el, "createdMs");
  row.fit_threshold = legacy_int(el, "fitThreshold");
  auto fire = el.find("autoFire");
  // Only a JSON true switches this on; a missing key, a number or the string "true" leaves it off.
  row.auto_fire = fire != el.end() && fire->is_boolean() && fire->get<bool>();
  return row;
}

}  // namespace

Result<std::optional<FormTargetMigration>> form_targets_migrate_settings_row(Sqlite& db) {
  std::string value;
  {
    // The statement ends with this block, so the read is over before the same row is deleted
    // further down.
    auto st = db.prepare("SELECT value_json FROM settings WHERE key = ?1");
    if (!st) return fail(AppError::db("read form_targets settings row: " + db.errmsg()));
    st->bind_all(kKey);
    auto row = st->step();
    if (!row) return fail(AppError::db("read form_targets settings row: " + db.errmsg()));
    if (!*row) return std::optional<FormTargetMigration>{};
    value = st->text(0);
  }
  auto parsed = json_parse(value);
  if (!parsed || !parsed->is_array()) {
    return fail(AppError::db("form_targets settings row is not a JSON array. Row KEPT for inspection, nothing migrated"));
  }
  FormTargetMigration m;
  for (const auto& el : *parsed) {
    auto row = legacy_row(el);
    // form_target_check returns a reason when it refuses, so a value here means drop. The reason
    // itself is not kept, only the count.
    if (!row || form_target_check(*row)) {
      ++m.dropped;
      continue;
    }
    auto st = db.prepare(
        "INSERT OR IGNORE INTO form_targets (id, name, app_name, window_title, fields_json, created_ms, auto_fire, "
        "fit_threshold) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)");
    if (!st) return fail(AppError::db("form_targets migration insert: " + db.errmsg()));
    st->bind_all(row->id, row->name, row->app_name, row->window_title, row->fields_json, row->created_ms,
                 row->auto_fire, row->fit_threshold);
    if (!st->run()) return fail(AppError::db("form_targets migration insert: " + db.errmsg()));
    ++m.imported;  // also when a row of that id was already there
  }
  // Reached only when each element was either inserted, ignored as present or counted as dropped.
  // Dropped elements go with the row, also when nothing was imported.
  auto st = db.prepare("DELETE FROM settings WHERE key = ?1");
  if (!st) return fail(AppError::db("form_targets migration: delete the settings row: " + db.errmsg()));
  st->bind_all(kKey);
  if (!st->run()) return fail(AppError::db("form_targets migration: delete the settings row: " + db.errmsg()));
  return std::optional<FormTargetMigration>{m};
}

// No legacy row means silence, so an ordinary start prints nothing. A move without drops goes to
// standard error only.
void form_targets_migration_report(Sqlite& db, const Result<std::optional<FormTargetMigration>>& outcome) {
  if (!outcome) {
    std::string text = app_error_text(outcome.error());
    std::fprintf(stderr, "[korvane-harness] form_targets settings-row migration FAILED (row kept): %s\n", text.c_str());
    db_log_system_migration(db, "form_targets_migration_failed", text);
    return;
  }
  if (!*outcome) return;
  const auto& m = **outcome;
  std::fprintf(stderr,
               "[korvane-harness] form_targets settings row migrated to the M4 table: %lld imported, %lld dropped\n",
               static_cast<long long>(m.imported), static_cast<long long>(m.dropped));
  if (m.dropped > 0) {
    db_log_system_migration(db, "form_targets_migration_dropped",
                            std::to_string(m.imported) + " form targets migrated, " + std::to_string(m.dropped) +
                                " dropped as malformed");
  }
}

// Returns nothing, so a failed migration is reported but does not reach the caller as an error.
void form_targets_legacy_move(Sqlite& db) {
  form_targets_migration_report(db, form_targets_migrate_settings_row(db));
}

}  // namespace korvane
