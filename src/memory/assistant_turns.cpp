/*
 * Keeps the assistant's conversations in two tables, a row for each thread and a row for each
 * turn, and hands them back as JSON. A thread has no create call of its own: appending a turn
 * makes or touches its thread row in the same transaction. The turn's vector comes in a separate
 * later call that updates the row already stored, so the append has to come first. Search then
 * scores those vectors and leaves out turns that are too recent.
 */
#include "memory/assistant_turns.h"

#include "common/utf8.h"
#include "memory/memory_clock.h"
#include "memory/scored_rows.h"

namespace korvane {

namespace {
// Ten minutes in milliseconds. Search skips turns younger than this.
constexpr int64_t kRecentWindowMs = 600000;
}

// The thread row and the turn row are written under one transaction, and a failure at any step
// returns before the commit. The title counts only when the thread is new: on a conflict just
// last_ms changes, so a renamed thread keeps its name when later turns still carry the old title.
Status db_append_assistant_turn(DbState& s, const TurnAppend& t) {
  return with_db(s, [&](Sqlite& db) -> Status {
    auto txn = Txn::begin(db);
    if (!txn) return fail(txn.error());
    // ?3 fills both times. A first turn at ts 1000 stores created_ms 1000 and last_ms 1000; a
    // second at 1500 leaves created_ms alone and moves last_ms to 1500.
    auto up = db.prepare(
        "INSERT INTO assistant_threads (id, title, created_ms, last_ms) VALUES (?1, ?2, ?3, ?3) ON CONFLICT(id) DO "
        "UPDATE SET last_ms = excluded.last_ms");
    if (!up) return fail(up.error());
    if (auto r = up->bind_all(t.thread_id, t.title, t.ts).run(); !r) return r;
    // OR IGNORE makes a row that breaks a uniqueness rule a silent skip, so the stored turn is
    // kept, the call still succeeds and the thread's last_ms has moved all the same.
    auto ins = db.prepare(
        "INSERT OR IGNORE INTO assistant_turns (id, thread_id, role, text, route, frames_json, refused, error, held, "
        "register, ts) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)");
    if (!ins) return fail(ins.error());
    if (auto r = ins->bind_all(t.id, t.thread_id, t.role, t.text, t.route, t.frames_json, t.refused, t.error, t.held,
                               t.reg, t.ts)
                     .run();
        !r)
      return r;
    return txn->commit();
  });
}

Result<Json> db_list_assistant_threads(DbState& s, const std::optional<uint32_t>& limit) {
  return with_db(s, [&](Sqlite& db) -> Result<Json> {
    auto st = db.prepare(
        "SELECT id, title, created_ms, last_ms FROM assistant_threads ORDER BY last_ms DESC, id ASC LIMIT ?1");
    if (!st) return fail(st.error());
    // Widened before binding so that a large limit stays positive; SQLite takes a negative LIMIT
    // as no limit at all.
    st->bind(1, static_cast<int64_t>(limit.value_or(50)));
    auto rows = step_rows<Json>(*st, [](const Stmt& r) {
      return Json{{"id", r.text(0)}, {"title", r.text(1)}, {"created_ms", r.i64(2)}, {"last_ms", r.i64(3)}};
    });
    if (!rows) return fail(rows.error());
    return Json(*rows);
  });
}

// Oldest turn first, with id settling equal times so the order is stable. The limit counts from
// the start of the thread: of 600 turns, a call without a limit returns the 500 oldest.
Result<Json> db_list_assistant_turns(DbState& s, const std::string& thread_id, const std::optional<uint32_t>& limit) {
  return with_db(s, [&](Sqlite& db) -> Result<Json> {
    auto st = db.prepare(
        "SELECT id, thread_id, role, text, route, frames_json, refused, error, held, register, ts FROM "
        "assistant_turns WHERE thread_id = ?1 ORDER BY ts ASC, id ASC LIMIT ?2");
    if (!st) return fail(st.error());
    st->bind_all(thread_id, static_cast<int64_t>(limit.value_or(500)));
    auto rows = step_rows<Json>(*st, [](const Stmt& r) {
      return Json{{"id", r.text(0)},      {"thread_id", r.text(1)},
                  {"role", r.text(2)},    {"text", r.text(3)},
                  {"route", r.text(4)},   {"frames_json", json_or_null(r.opt_text(5))},
                  {"refused", r.i64(6) != 0}, {"error", r.i64(7) != 0},
                  {"held", r.i64(8) != 0},    {"register", r.i64(9) != 0},
                  {"ts", r.i64(10)}};
    });
    if (!rows) return fail(rows.error());
    return Json(*rows);
  });
}

// The trimmed title is what gets stored, and a blank one is refused before the database is used.
// An unknown thread id matches no row and still counts as success.
Status db_rename_assistant_thread(DbState& s, const std::string& thread_id, const std::string& title) {
  std::string t(trim_unicode_space(title));
  if (t.empty()) return fail(AppError::db("rename refused: empty thread title"));
  return with_db(s, [&](Sqlite& db) -> Status {
    auto st = db.prepare("UPDATE assistant_threads SET title = ?2 WHERE id = ?1");
    if (!st) return fail(st.error());
    return st->bind_all(thread_id, t).run();
  });
}

Status db_delete_assistant_thread(DbState& s, const std::string& thread_id) {
  return with_db(s, [&](Sqlite& db) -> Status {
    auto txn = Txn::begin(db);
    if (!txn) return fail(txn.error());
    // Both deletes share the transaction, so a thread can't vanish while its turns stay behind.
    for (const char* sql : {"DELETE FROM assistant_turns WHERE thread_id = ?1", "DELETE FROM assistant_threads WHERE id = ?1"}) {
      auto st = db.prepare(sql);
      if (!st) return fail(st.error());
      if (auto r = st->bind(1, thread_id).run(); !r) return r;
    }
    return txn->commit();
  });
}

Status db_save_turn_vector(DbState& s, const std::string& turn_id, const Blob& embedding) {
  // No vector means nothing to write: the call succeeds and an embedding stored earlier stays.
  if (embedding.empty()) return {};
  return with_db(s, [&](Sqlite& db) -> Status {
    // The vector and its version tag change in one statement, so a new vector never sits under an
    // old tag.
    auto st = db.prepare("UPDATE assistant_turns SET embedding = ?1, embed_version = ?2 WHERE id = ?3");
    if (!st) return fail(st.error());
    st->bind_blob(1, embedding.data(), embedding.size()).bind(2, kEmbedVersion).bind(3, turn_id);
    return st->run();
  });
}

Result<Json> db_search_assistant_turns(DbState& s, const Blob& query, const std::optional<uint32_t>& top_k,
                                       const std::optional<float>& min_score) {
  uint32_t k = top_k.value_or(3);
  if (query.empty() || k == 0) return Json::array();
  // With the clock at 1000000 the cutoff is 400000: a turn at 399999 may be found, one at 400000
  // may not.
  int64_t cutoff = memory_now_ms() - kRecentWindowMs;
  ScoreRule rule{min_score.value_or(0.3f), k, false, [cutoff](const VecMeta& m) { return m.time < cutoff; }};
  return search_scored_rows(s, VecTable::Turns, query, rule,
                            "SELECT id, thread_id, role, text, ts FROM assistant_turns WHERE rowid = ?1",
                            [](const Stmt& st, float score) {
                          return Json{{"id", st.text(0)},   {"thread_id", st.text(1)}, {"role", st.text(2)},
                                      {"text", st.text(3)}, {"ts", st.i64(4)},         {"score", json_f32(score)}};
                        });
}

}  // namespace korvane
