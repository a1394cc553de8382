/*
 * Moves provider keys from settings rows into the credential store, one provider at a time, and
 * gathers what happened in one report. A row is read, parsed and trimmed, then its key is stored
 * before the row is deleted, so a failure between the two steps leaves the key in both places
 * rather than in neither. Once rows have gone, the write-ahead log is emptied too. Printing and
 * logging are a separate step that works from the finished report.
 */
#include "store/cloud_key_move.h"

#include <cstdio>

#include "common/json.h"
#include "common/utf8.h"
#include "store/db.h"

namespace korvane {

namespace {

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

// Moves one provider's row; returns the failure reason, or nothing.
std::optional<std::string> move_one(Sqlite& db, const SecretStore& secrets, const std::string& provider,
                                    CloudKeyMoveReport& report) {
  // For "openai" this reads the row cloud_key_openai and later writes the account "cloud:openai".
  const std::string key = "cloud_key_" + provider;
  std::optional<std::string> value;
  {
    auto st = db.prepare("SELECT value_json FROM settings WHERE key = ?1");
    if (!st) return "settings read failed: " + db.errmsg();
    st->bind_all(key);
    auto row = st->step();
    if (!row) return "settings read failed: " + db.errmsg();
    if (*row) value = st->text(0);
  }
  // No row means nothing to do: the provider appears in none of the report's lists.
  if (!value) return std::nullopt;

  // The column holds JSON text, so a key is stored with its quotes; a number or an object is
  // reported as failed and its row stays.
  auto parsed = json_parse(*value);
  if (!parsed || !parsed->is_string()) {
    return std::string("row unreadable (not a JSON string). Re-enter the key on the settings surface");
  }
  // A value of blanks alone trims to empty and takes the cleared path below, without touching the
  // credential store.
  const std::string secret(trim_unicode_space(parsed->get<std::string>()));

  // The deleted row's bytes are overwritten, not merely freed: a key must
  // not survive in the file's free space.
  auto delete_row = [&]() -> std::optional<std::string> {
    // If overwriting cannot be switched on, the delete is not attempted and the row stays.
    if (!db.exec("PRAGMA secure_delete = ON")) return db.errmsg();
    // The error text is copied before secure_delete is switched off, because that later call would
    // replace the connection's message.
    std::optional<std::string> err;
    auto st = db.prepare("DELETE FROM settings WHERE key = ?1");
    if (!st) err = db.errmsg();
    else if (!st->bind_all(key).run()) err = db.errmsg();
    (void)db.exec("PRAGMA secure_delete = OFF");
    return err;
  };

  if (secret.empty()) {
    if (auto err = delete_row()) return "cleared-row delete failed: " + *err;
    report.cleared.push_back(provider);
    return std::nullopt;
  }

  const std::string account = "cloud:" + provider;
  // Two layers: an error means the store could not be asked, an empty inner value means it holds
  // no such account.
  auto existing = secrets.get(account);
  if (!existing) {
    return "OS keychain unavailable (" + existing.error() +
           "). The row is kept and the key keeps working; retries next launch";
  }
  // A key already in the credential store was saved later than the row: keep it.
  if (!*existing) {
    if (auto set = secrets.set(account, secret); !set) {
      return "OS keychain write refused (" + set.error() +
             "). The row is kept and the key keeps working; retries next launch";
    }
  }
  // After a failure here the next run finds the account filled, skips the write and only retries
  // the delete.
  if (auto err = delete_row()) {
    return "the keychain holds the key but the row delete failed: " + *err + ". Retries next launch";
  }
  report.moved.push_back(provider);
  return std::nullopt;
}

}  // namespace

CloudKeyMoveReport cloud_keys_migrate_rows(Sqlite& db, const SecretStore& secrets) {
  CloudKeyMoveReport report;
  for (const char* provider : {"anthropic", "openai", "custom"}) {
    // A failed provider is noted and the loop goes on to the next.
    if (auto reason = move_one(db, secrets, provider, report)) report.failed.emplace_back(provider, *reason);
  }
  // The write-ahead log still holds pages with the old row until a
  // checkpoint: copy them into the file and empty the log at once.
  if (!report.moved.empty() || !report.cleared.empty()) {
    bool done = false;
    if (auto st = db.prepare("PRAGMA wal_checkpoint(TRUNCATE)")) {
      auto row = st->step();
      done = row && *row && st->i64(0) == 0;
    }
    if (!done) {
      std::fprintf(stderr, "[korvane-harness] cloud-key move: the write-ahead log could not be emptied yet (%s)\n",
                   db.errmsg().c_str());
    }
  }
  return report;
}

void cloud_keys_move_report(Sqlite& db, const CloudKeyMoveReport& report) {
  if (!report.cleared.empty()) {
    std::fprintf(stderr, "[korvane-harness] cleared cloud-key row(s) tidied away: %s\n",
                 join(report.cleared, ", ").c_str());
  }
  if (!report.moved.empty()) {
    const std::string names = join(report.moved, ", ");
    std::fprintf(stderr, "[korvane-harness] cloud key(s) moved to the OS keychain: %s (the plaintext settings rows are gone)\n",
                 names.c_str());
    db_log_system_migration(db, "cloud_key_moved_to_keychain",
                            "the " + names +
                                " cloud key now lives in the OS keychain; the plaintext settings row was removed");
  }
  if (!report.failed.empty()) {
    std::vector<std::string> parts;
    for (const auto& [provider, reason] : report.failed) parts.push_back(provider + ": " + reason);
    // Two failures read "openai: reason; custom: reason" and share one action-log row.
    const std::string joined = join(parts, "; ");
    std::fprintf(stderr, "[korvane-harness] cloud-key keychain migration KEPT plaintext row(s): %s\n", joined.c_str());
    db_log_system_migration(db, "cloud_key_keychain_migration_failed", joined);
  }
}

}  // namespace korvane
