/*
 * Saves, lists, searches and deletes playbook rows. Saving writes no embedding, so the search can
 * match a new entry only after the sweep has embedded its theme. Listed and found rows are both
 * shaped by entry_json, and a search also stamps last_used_ms on the entries it took.
 */
#include "memory/playbook.h"

#include "common/utf8.h"
#include "memory/memory_clock.h"
#include "memory/scored_rows.h"

namespace korvane {

namespace {
// Reads columns by position, so both SELECTs that feed it must keep the order id, theme, answer,
// source, created_ms.
Json entry_json(const Stmt& r) {
  Json j = Json::object();
  j["id"] = r.i64(0);
  j["theme"] = r.text(1);
  j["answer"] = r.text(2);
  j["source"] = r.text(3);
  j["created_ms"] = r.i64(4);
  return j;
}
}  // namespace

Result<Json> db_save_playbook_entry(DbState& s, const std::string& theme, const std::string& answer, int64_t ts) {
  return with_db(s, [&](Sqlite& db) -> Result<Json> {
    std::string t(trim_unicode_space(theme)), a(trim_unicode_space(answer));
    if (t.empty() || a.empty()) return fail(AppError::db("playbook: empty theme or answer refused"));
    auto st = db.prepare("INSERT INTO playbook (theme, answer, source, created_ms) VALUES (?1, ?2, 'operator', ?3)");
    if (!st) return fail(st.error());
    if (auto r = st->bind_all(t, a, ts).run(); !r) return fail(r.error());
    Json j = Json::object();
    // Read within the same with_db call as the insert, before another insert on this connection
    // can change it.
    j["id"] = db.last_insert_rowid();
    j["theme"] = t;
    j["answer"] = a;
    j["source"] = "operator";
    j["created_ms"] = ts;
    return j;
  });
}

Result<Json> db_list_playbook(DbState& s, int64_t limit) {
  return with_db(s, [&](Sqlite& db) -> Result<Json> {
    auto st = db.prepare(
        "SELECT id, theme, answer, source, created_ms FROM playbook ORDER BY created_ms DESC, id DESC LIMIT ?1");
    if (!st) return fail(st.error());
    // SQLite takes a negative LIMIT as no limit; -5 becomes 0 here and gives an empty list instead
    // of the whole table.
    st->bind(1, limit < 0 ? int64_t{0} : limit);
    auto rows = step_rows<Json>(*st, entry_json);
    if (!rows) return fail(rows.error());
    return Json(*rows);
  });
}

Result<Json> db_search_playbook(DbState& s, const Blob& query, uint32_t top_k, float min_score) {
  // An unusable store is reported even for an empty query, which would otherwise return an empty
  // array without touching it.
  if (auto open = with_db(s, [](Sqlite&) -> Status { return {}; }); !open) return fail(open.error());
  if (query.empty()) return Json::array();
  int64_t now = memory_now_ms();
  return search_scored_rows(
      s, VecTable::Playbook, query, ScoreRule{min_score, top_k, true, nullptr},
      "SELECT id, theme, answer, source, created_ms FROM playbook WHERE rowid = ?1",
      [](const Stmt& st, float) { return entry_json(st); },
      [now](Sqlite& db, const Json& taken) {
        // Relies on the id that entry_json put into each entry; they all get the one time read
        // before the search.
        for (auto& e : taken) {
          auto up = db.prepare("UPDATE playbook SET last_used_ms = ?1 WHERE id = ?2");
          if (up) (void)up->bind_all(now, e["id"].get<int64_t>()).run();  // a failed stamp is ignored
        }
      });
}

Status db_delete_playbook_entry(DbState& s, int64_t id) {
  return with_db(s, [&](Sqlite& db) -> Status {
    auto st = db.prepare("DELETE FROM playbook WHERE id = ?1");
    if (!st) return fail(st.error());
    return st->bind(1, id).run();
  });
}

}  // namespace korvane
