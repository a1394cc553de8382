#include "store/restore_own.h"

#include <optional>

#include "kernel/helpers.h"

namespace korvane {

namespace fs = std::filesystem;

const std::vector<InstallationSetting>& installation_settings() {
  static const std::vector<InstallationSetting> keys = {
      // The operator's word on each automation and the steps granted to run
      // without a card; a grant that STOP took back must stay taken back.
      {"mods_acknowledged"},
      {"mods_acknowledged_hashes"},
      {"mods_disabled"},
      {"flow_consent"},
      // Which helpers this computer talks to and which of their tools run
      // without a card.
      {"mcp_servers"},
      {"mcp_trust"},
      // Where messages and copies go.
      {"web_chat_apps"},
      {"backup_destination_v1"},
      // Keys typed on the computer the backup came from.
      {"cloud_key_", true},
      {"send_policy", false, true},
  };
  return keys;
}

namespace {

struct Row {
  std::string key;
  std::string value;
  int64_t updated_at_ms = 0;
};

bool matches(const InstallationSetting& s, std::string_view key) {
  return s.prefix ? key.starts_with(s.key) : key == s.key;
}

// The installation settings of the store that was here before, or nothing
// when there was none or it cannot be read: then they are asked again.
std::optional<std::vector<Row>> set_aside_rows(const fs::path& file) {
  if (file.empty()) return std::nullopt;
  std::string err;
  auto old = Sqlite::open(file.string(), &err, /*read_only=*/true);
  if (!old) return std::nullopt;
  sqlite3_busy_timeout(old->raw(), 5000);
  auto st = old->prepare("SELECT key, value_json, updated_at_ms FROM settings");
  if (!st) return std::nullopt;
  std::vector<Row> out;
  for (;;) {
    auto more = st->step();
    if (!more) return std::nullopt;
    if (!*more) break;
    Row r{st->text(0), st->text(1), st->i64(2)};
    for (const auto& s : installation_settings()) {
      if (matches(s, r.key)) {
        out.push_back(std::move(r));
        break;
      }
    }
  }
  return out;
}

}  // namespace

Result<int64_t> restore_keep_installation_own(Sqlite& db, const fs::path& set_aside_file) {
  const auto own = set_aside_rows(set_aside_file);
  const int64_t now = now_unix_ms();
  auto txn = Txn::begin(db);
  if (!txn) return fail(txn.error());

  // Sends in flight: none fires from a backup, and the crash replay never
  // sees them.
  auto dropped = db.query_i64("SELECT count(*) FROM pending_sends WHERE kind IS NOT 'practice'");
  if (!dropped) return fail(dropped.error());
  if (auto r = db.exec("DELETE FROM pending_sends"); !r) return fail(r.error());

  // Approved is final, so an approval that came with the backup can never
  // be given again here: listed, it mints nothing.
  {
    auto st = db.prepare(
        "INSERT OR REPLACE INTO settings (key, value_json, updated_at_ms) "
        "SELECT ?1, json_group_array(id), ?2 FROM cards WHERE status = 'approved'");
    if (!st) return fail(st.error());
    if (auto r = st->bind_all(std::string(kRestoredApprovalsKey), now).run(); !r) return fail(r.error());
  }

  for (const auto& s : installation_settings()) {
    bool here = false;
    if (own) {
      for (const auto& r : *own) here = here || matches(s, r.key);
    }
    if (s.backup_fills_gap && !here) continue;
    auto del = db.prepare(s.prefix ? "DELETE FROM settings WHERE substr(key, 1, ?2) = ?1"
                                   : "DELETE FROM settings WHERE key = ?1");
    if (!del) return fail(del.error());
    if (s.prefix) {
      del->bind_all(s.key, static_cast<int64_t>(s.key.size()));
    } else {
      del->bind_all(s.key);
    }
    if (auto r = del->run(); !r) return fail(r.error());
  }
  if (own) {
    for (const auto& r : *own) {
      auto st = db.prepare("INSERT OR REPLACE INTO settings (key, value_json, updated_at_ms) VALUES (?1, ?2, ?3)");
      if (!st) return fail(st.error());
      if (auto w = st->bind_all(r.key, r.value, r.updated_at_ms).run(); !w) return fail(w.error());
    }
  }
  if (auto c = txn->commit(); !c) return fail(c.error());
  return dropped->value_or(0);
}

Result<bool> approval_came_with_restore(Sqlite& db, const std::string& card_id) {
  auto st = db.prepare(
      "SELECT EXISTS (SELECT 1 FROM settings s, json_each(s.value_json) j WHERE s.key = ?1 AND j.value = ?2)");
  if (!st) return fail(st.error());
  st->bind_all(std::string(kRestoredApprovalsKey), card_id);
  auto row = st->step();
  if (!row) return fail(row.error());
  return *row && st->i64(0) != 0;
}

}  // namespace korvane
