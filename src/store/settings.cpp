/*
 * Serves single rows of the settings table in three layers: the _locked functions run one
 * statement on a connection the caller holds, the DbState functions run those inside with_db, and
 * the page functions put their refusals in front. Checks for page saves sit in one process-wide
 * map behind its own mutex, filled by settings_check_page_saves and consulted when the page
 * writes.
 */
#include "store/settings.h"

#include <map>
#include <mutex>

#include "common/json.h"
#include "common/utf8.h"
#include "kernel/helpers.h"
#include "store/restore_own.h"

namespace korvane {

namespace {
bool is_cloud_key(std::string_view key) { return key.starts_with("cloud_key_"); }
}  // namespace

Result<std::optional<std::string>> setting_read_locked(Sqlite& db, std::string_view key) {
  auto st = db.prepare("SELECT value_json FROM settings WHERE key = ?1");
  if (!st) return fail(st.error());
  st->bind_all(key);
  auto row = st->step();
  if (!row) return fail(row.error());
  // A missing row is a success holding an empty optional, so callers can tell it from a failed
  // read.
  if (!*row) return std::optional<std::string>{};
  return std::optional<std::string>{st->text(0)};
}

Status setting_write_locked(Sqlite& db, std::string_view key, std::string_view value_json, int64_t now_ms) {
  auto st = db.prepare("INSERT OR REPLACE INTO settings (key, value_json, updated_at_ms) VALUES (?1, ?2, ?3)");
  if (!st) return fail(st.error());
  st->bind_all(key, value_json, now_ms);
  return st->run();
}

// Deleting a key that has no row also succeeds, since the statement then changes nothing.
Status setting_delete_locked(Sqlite& db, std::string_view key) {
  auto st = db.prepare("DELETE FROM settings WHERE key = ?1");
  if (!st) return fail(st.error());
  st->bind_all(key);
  return st->run();
}

Result<std::optional<std::string>> db_read_setting(DbState& s, std::string_view key) {
  return with_db(s, [&](Sqlite& db) { return setting_read_locked(db, key); });
}

Status db_set_setting(DbState& s, std::string_view key, std::string_view value_json) {
  if (is_cloud_key(key)) {
    return fail(AppError::db("settings write refused for " + std::string(key) +
                             ". Cloud keys live in the OS keychain (cloud_save_key), never the settings table"));
  }
  const int64_t now = now_unix_ms();
  return with_db(s, [&](Sqlite& db) { return setting_write_locked(db, key, value_json, now); });
}

Status db_delete_setting(DbState& s, std::string_view key) {
  return with_db(s, [&](Sqlite& db) { return setting_delete_locked(db, key); });
}

namespace {
struct SaveChecks {
  std::mutex mu;
  std::map<std::string, SettingSaveCheck, std::less<>> by_key;
};
SaveChecks& save_checks() {
  static SaveChecks c;
  return c;
}

// Hands back a copy so the check runs after the mutex is released; a check may then register
// another without deadlock. A key with no entry gives an empty function, which tests false.
SettingSaveCheck save_check_of(std::string_view key) {
  auto& c = save_checks();
  std::lock_guard lk(c.mu);
  auto it = c.by_key.find(key);
  return it == c.by_key.end() ? SettingSaveCheck{} : it->second;
}

Status refuse_panic_stop_row(std::string_view key, const char* what) {
  if (key == kRestoredApprovalsKey) {
    return fail(AppError::db(std::string("settings ") + what + " refused for " + kRestoredApprovalsKey +
                             ". It is written only by a restore, so an approval from a backup stays without effect"));
  }
  if (key != "kill_switch_paused") return {};
  return fail(AppError::db(std::string("settings ") + what + " refused for kill_switch_paused. The panic stop changes "
                           "only through pause_all and resume_all"));
}
}  // namespace

// The fixed refusals come first, then the registered check, and db_set_setting refuses cloud keys
// last; the first failure returns before anything is stored.
Status db_set_setting_from_page(DbState& s, std::string_view key, std::string_view value_json) {
  if (auto r = refuse_panic_stop_row(key, "write"); !r) return r;
  if (auto check = save_check_of(key)) {
    if (auto r = check(value_json); !r) return r;
  }
  return db_set_setting(s, key, value_json);
}

void settings_check_page_saves(std::string key, SettingSaveCheck check) {
  auto& c = save_checks();
  std::lock_guard lk(c.mu);
  c.by_key[std::move(key)] = std::move(check);
}

// No registered check runs here and cloud keys are not refused, so a legacy key row can still be
// deleted.
Status db_delete_setting_from_page(DbState& s, std::string_view key) {
  if (auto r = refuse_panic_stop_row(key, "delete"); !r) return r;
  return db_delete_setting(s, key);
}

Result<std::optional<std::string>> db_get_setting(DbState& s, std::string_view key) {
  auto row = db_read_setting(s, key);
  if (!row || !*row || !is_cloud_key(key)) return row;
  // A legacy key row never leaves the store: only whether one is there.
  auto parsed = json_parse(**row);
  // A JSON string of blanks counts as no key: "  " reads as absent, while "abc" gives the mask.
  // Text that does not parse, or is not a string, is masked too.
  if (parsed && parsed->is_string() && trim_unicode_space(parsed->get_ref<const std::string&>()).empty()) {
    return std::optional<std::string>{};
  }
  return std::optional<std::string>{kCloudKeyMasked};
}

}  // namespace korvane
