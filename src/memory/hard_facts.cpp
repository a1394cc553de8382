/*
 * Stores, lists and removes exact key/value facts in the hard_facts table, where the key is the
 * identity, so saving an existing key overwrites its row in place. Each function runs a single
 * statement inside with_db and hands any SQL failure back to the caller as an error.
 */
#include "memory/hard_facts.h"

#include "memory/memory_clock.h"

namespace korvane {

Status db_set_hard_fact(DbState& s, const std::string& key, const std::string& value,
                        const std::optional<std::string>& source) {
  std::string src = source.value_or("user_command");
  int64_t now = memory_now_ms();
  return with_db(s, [&](Sqlite& db) -> Status {
    // On conflict only value, source and updated_ms are replaced, so a subject_customer_id already
    // on the row survives the overwrite.
    auto st = db.prepare(
        "INSERT INTO hard_facts (key, value, source, updated_ms) VALUES (?1, ?2, ?3, ?4) ON CONFLICT(key) DO UPDATE "
        "SET value = excluded.value, source = excluded.source, updated_ms = excluded.updated_ms");
    if (!st) return fail(st.error());
    return st->bind_all(key, value, src, now).run();
  });
}

Result<Json> db_list_hard_facts(DbState& s) {
  return with_db(s, [&](Sqlite& db) -> Result<Json> {
    auto st = db.prepare("SELECT key, value, source, updated_ms, subject_customer_id FROM hard_facts ORDER BY key ASC");
    if (!st) return fail(st.error());
    auto rows = step_rows<Json>(*st, [](const Stmt& r) {
      Json j = Json::object();
      j["key"] = r.text(0);
      j["value"] = r.text(1);
      j["source"] = r.text(2);
      j["updated_ms"] = r.i64(3);
      j["subject_customer_id"] = json_or_null(r.opt_text(4));
      return j;
    });
    if (!rows) return fail(rows.error());
    return Json(*rows);
  });
}

Status db_delete_hard_fact(DbState& s, const std::string& key) {
  return with_db(s, [&](Sqlite& db) -> Status {
    // Deleting a key that has no row still succeeds, because the statement then matches nothing.
    auto st = db.prepare("DELETE FROM hard_facts WHERE key = ?1");
    if (!st) return fail(st.error());
    return st->bind(1, key).run();
  });
}

}  // namespace korvane
