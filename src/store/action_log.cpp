/*
 * Records what watchers did and reads it back for display. An append first checks whether the
 * entry merely repeats its watcher's newest row; if so that row's count goes up, otherwise a new
 * row is inserted. The locked functions work on a connection the caller holds, while
 * db_append_action_log takes the lock itself and announces new rows after releasing it. The two
 * list queries differ in order: one runs by time, the other by id for reading onward from a known
 * row.
 */
#include "store/action_log.h"

#include <array>
#include <string_view>

#include "kernel/app_handle.h"
#include "kernel/command.h"
#include "kernel/record_reader.h"

namespace korvane {

namespace {

// Classifications a watcher repeats while a fault lasts; only these fold
// into the watcher's newest row. Compared byte for byte.
constexpr std::array<std::string_view, 6> kCollapsing = {
    "error", "offline", "throttled", "window-gone", "skipped-disabled", "skipped-unsupported",
};

// Both the watcher and the classification must be present. "offline" from a watcher can fold,
// while "Offline", or "offline" without a watcher, gets its own row.
bool collapses(const ActionLogEntry& e) {
  if (!e.watcher_id || !e.classification) return false;
  for (auto c : kCollapsing)
    if (*e.classification == c) return true;
  return false;
}

// id and repeat_count are not named here, so the table supplies them.
constexpr const char* kInsert =
    "INSERT INTO action_log (watcher_id, classification, action_text, took_ms, card_id, ts) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6)";

}  // namespace

bool read_record(const Json& v, ActionLogEntry& out, std::string& err) {
  // Also an array of the six values in this order; a repeated key has never
  // been refused here.
  ActionLogEntry e;
  bool ok = RecordReader(v, "struct ActionLogEntry", err,
                         RecordStyle{.repeats = RecordStyle::Repeats::LastWins, .positional = 6})
                .opt_text("watcher_id", e.watcher_id)
                .opt_text("classification", e.classification)
                .opt_text("action_text", e.action_text, TextKind::Long)
                .opt_i64("took_ms", e.took_ms)
                .opt_text("card_id", e.card_id)
                .i64("ts", e.ts)
                .ok();
  // Fields were read into a local entry, so a refused record leaves out untouched.
  if (ok) out = std::move(e);
  return ok;
}

// action_text and took_ms are left out; a listener that needs them must read the log.
Json ledger_appended_payload(const ActionLogEntry& e) {
  Json j = Json::object();
  j["watcher_id"] = json_or_null(e.watcher_id);
  j["classification"] = json_or_null(e.classification);
  j["card_id"] = json_or_null(e.card_id);
  j["ts"] = e.ts;
  return j;
}

void ledger_emit_appended(const ActionLogEntry& e) {
  if (!global_app_handle()) return;
  try {
    emit_global("ledger-appended", ledger_appended_payload(e));
  } catch (...) {
    // A failed emit never fails the append that caused it.
  }
}

Status db_insert_action_log_locked(Sqlite& db, const ActionLogEntry& e) {
  auto st = db.prepare(kInsert);
  if (!st) return fail(st.error());
  st->bind_all(e.watcher_id, e.classification, e.action_text, e.took_ms, e.card_id, e.ts);
  return st->run();
}

// Only the watcher's newest row is compared. Offline, offline gives one row with count 2, but
// offline, error, offline gives three rows. Text and card must match as well; took_ms and ts may
// differ, since the repeat overwrites them.
Result<std::optional<ActionLogEntry>> db_append_action_log_locked(Sqlite& db, const ActionLogEntry& e) {
  if (collapses(e)) {
    // Declared outside the block so that the SELECT statement is destroyed before the UPDATE is
    // prepared. It stays empty when the watcher has no row yet, and the entry is then inserted.
    std::optional<int64_t> repeat_of;
    {
      auto st = db.prepare(
          "SELECT id, classification, action_text, card_id FROM action_log WHERE watcher_id = ?1 "
          "ORDER BY id DESC LIMIT 1");
      if (!st) return fail(st.error());
      st->bind_all(*e.watcher_id);
      auto row = st->step();
      if (!row) return fail(row.error());
      if (*row) {
        auto cls = st->opt_text(1);
        // Absent and empty differ: optionals compare presence first.
        if (cls && *cls == *e.classification && st->opt_text(2) == e.action_text && st->opt_text(3) == e.card_id) {
          repeat_of = st->i64(0);
        }
      }
    }
    if (repeat_of) {
      // The row keeps its id while ts moves forward. It therefore rises in the list ordered by ts,
      // but a reader already past that id in the attributed list does not get the new count.
      auto st = db.prepare("UPDATE action_log SET repeat_count = repeat_count + 1, ts = ?2, took_ms = ?3 WHERE id = ?1");
      if (!st) return fail(st.error());
      st->bind_all(*repeat_of, e.ts, e.took_ms);
      if (auto r = st->run(); !r) return fail(r.error());
      // An empty optional is success without a new row, which is distinct from a failure.
      return std::optional<ActionLogEntry>{};
    }
  }
  if (auto r = db_insert_action_log_locked(db, e); !r) return fail(r.error());
  return std::optional<ActionLogEntry>{e};
}

// The result has two layers: the first test catches a failed append, the second finds whether a
// row was written. A collapsed repeat succeeds without an event.
Status db_append_action_log(DbState& s, const ActionLogEntry& e) {
  auto r = with_db(s, [&](Sqlite& db) { return db_append_action_log_locked(db, e); });
  if (!r) return fail(r.error());
  // with_db has released the lock: a listener that reads the log at once does not wait on us.
  if (*r) ledger_emit_appended(**r);
  return {};
}

void to_json(Json& j, const ActionLogRow& r) {
  j = Json::object();
  j["id"] = r.id;
  j["watcher_id"] = json_or_null(r.watcher_id);
  j["classification"] = json_or_null(r.classification);
  j["action_text"] = json_or_null(r.action_text);
  j["took_ms"] = json_or_null(r.took_ms);
  j["card_id"] = json_or_null(r.card_id);
  j["ts"] = r.ts;
  j["repeat_count"] = r.repeat_count;
}

void to_json(Json& j, const ActionLogAttributedRow& r) {
  j = Json::object();
  j["id"] = r.id;
  j["watcher_id"] = json_or_null(r.watcher_id);
  j["classification"] = json_or_null(r.classification);
  j["card_id"] = json_or_null(r.card_id);
  j["ts"] = r.ts;
  j["card_source_kind"] = json_or_null(r.card_source_kind);
  j["card_source_ref"] = json_or_null(r.card_source_ref);
  j["took_ms"] = json_or_null(r.took_ms);
  j["repeat_count"] = r.repeat_count;
  j["card_practice"] = r.card_practice;
}

Result<std::vector<ActionLogRow>> db_list_action_log(DbState& s, std::optional<int64_t> limit) {
  const int64_t n = limit.value_or(200);
  return with_db(s, [&](Sqlite& db) -> Result<std::vector<ActionLogRow>> {
    auto st = db.prepare(
        "SELECT id, watcher_id, classification, action_text, took_ms, card_id, ts, repeat_count FROM action_log "
        "ORDER BY ts DESC LIMIT ?1");
    if (!st) return fail(st.error());
    st->bind_all(n);
    return step_rows<ActionLogRow>(*st, [](const Stmt& r) {
      // Values fill the struct by position, so the SELECT list and the field order of ActionLogRow
      // must change together.
      return ActionLogRow{r.i64(0),     r.opt_text(1), r.opt_text(2), r.opt_text(3),
                          r.opt_i64(4), r.opt_text(5), r.i64(6),      r.i64(7)};
    });
  });
}

// To page, pass the last id received as after_id and keep since_ms the same. Both conditions
// apply, so a row with a higher id but a ts before since_ms is left out.
Result<std::vector<ActionLogAttributedRow>> db_list_action_log_attributed(DbState& s, int64_t since_ms,
                                                                          std::optional<int64_t> after_id,
                                                                          std::optional<int64_t> limit) {
  return with_db(s, [&](Sqlite& db) -> Result<std::vector<ActionLogAttributedRow>> {
    // The card condition is the same text by which the card kernel knows its
    // practice cards; its bare column names resolve to the joined card.
    auto st = db.prepare(
        "SELECT a.id, a.watcher_id, a.classification, a.card_id, a.ts, c.source_kind, c.source_ref, a.took_ms, "
        "a.repeat_count, MAX(CASE WHEN "
        "source_kind = 'system' AND source_ref LIKE 'demo-invoice-%' AND hash = source_ref"
        " THEN 1 ELSE 0 END, COALESCE(d.practice, 0)) FROM action_log a LEFT JOIN cards c ON c.id = a.card_id "
        "LEFT JOIN (SELECT card_id, MAX(practice) AS practice FROM card_decisions GROUP BY card_id) d "
        "ON d.card_id = a.card_id WHERE a.ts >= ?1 AND a.id > COALESCE(?2, -1) ORDER BY a.id ASC "
        "LIMIT COALESCE(?3, 2000)");
    if (!st) return fail(st.error());
    st->bind_all(since_ms, after_id, limit);
    return step_rows<ActionLogAttributedRow>(*st, [](const Stmt& r) {
      return ActionLogAttributedRow{r.i64(0),      r.opt_text(1), r.opt_text(2), r.opt_text(3), r.i64(4),
                                    r.opt_text(5), r.opt_text(6), r.opt_i64(7),  r.i64(8),      r.i64(9) != 0};
    });
  });
}

}  // namespace korvane
