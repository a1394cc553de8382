/*
 * Lists, counts and deletes card rows with plain SQL, each call doing its work inside one with_db
 * call. The deletes that report a number go through one helper that reads the connection's change
 * count. Practice cards are recognised by their source and hash, so the operator's real cards stay
 * out of the practice clean-up.
 */
#include "cards/card_queries.h"

namespace korvane {

namespace {

// Runs a statement for its effect and answers the rows it changed.
Result<int64_t> run_counted(Sqlite& db, const std::string& sql, std::optional<int64_t> arg) {
  auto st = db.prepare(sql);
  if (!st) return fail(st.error());
  if (arg) st->bind_all(*arg);
  if (auto r = st->run(); !r) return fail(r.error());
  // The count belongs to the latest completed write on this connection, so it must be read before
  // another statement runs.
  return static_cast<int64_t>(db.changes());
}

}  // namespace

Result<std::vector<CardRow>> db_list_cards(DbState& s) {
  return with_db(s, [](Sqlite& db) -> Result<std::vector<CardRow>> {
    static const std::string& sql =
        lasting_sql(std::string("SELECT ") + kCardColumns + " FROM cards ORDER BY ts DESC LIMIT 500");
    auto st = db.prepare(sql);
    if (!st) return fail(st.error());
    return step_rows<CardRow>(*st, card_row_from_stmt);
  });
}

Status db_delete_card(DbState& s, const std::string& id) {
  return with_db(s, [&](Sqlite& db) -> Status {
    auto st = db.prepare("DELETE FROM cards WHERE id = ?1");
    if (!st) return fail(st.error());
    st->bind_all(id);
    return st->run();
  });
}

// With max_pending 2 and pending cards, newest first, practice P1, real A, practice P2, real B,
// the window keeps P1 and A: P2 is deleted, while B stays because it is no practice card. A limit
// of 0 keeps none of the candidates, and SQLite reads a negative limit as no limit, so nothing is
// deleted. Snoozed cards are touched by neither statement. The practice test here must match
// kPracticeCardCondition.
Result<int64_t> db_prune_cards(DbState& s, int64_t max_pending, int64_t max_history) {
  return with_db(s, [&](Sqlite& db) -> Result<int64_t> {
    // The window of kept pending cards counts every pending card, so practice
    // cards fall out of it when newer cards of any origin fill it.
    auto practice = run_counted(db,
                                "DELETE FROM cards WHERE status = 'pending' AND source_kind = 'system' AND source_ref "
                                "LIKE 'demo-invoice-%' AND hash = source_ref AND id NOT IN (SELECT id FROM cards WHERE "
                                "status = 'pending' ORDER BY ts DESC LIMIT ?1)",
                                max_pending);
    if (!practice) return practice;
    auto history = run_counted(db,
                               "DELETE FROM cards WHERE status NOT IN ('pending', 'snoozed') AND id NOT IN (SELECT id "
                               "FROM cards WHERE status NOT IN ('pending', 'snoozed') ORDER BY ts DESC LIMIT ?1)",
                               max_history);
    if (!history) return history;
    return *practice + *history;
  });
}

Result<int64_t> db_count_practice_cards(DbState& s) {
  return with_db(s, [](Sqlite& db) -> Result<int64_t> {
    static const std::string& sql =
        lasting_sql(std::string("SELECT count(*) FROM cards WHERE ") + kUndecidedPracticeCondition);
    auto n = db.query_i64(sql);
    if (!n) return fail(n.error());
    return n->value_or(0);
  });
}

Result<int64_t> db_clear_practice_cards(DbState& s) {
  return with_db(s, [](Sqlite& db) -> Result<int64_t> {
    static const std::string& sql = lasting_sql(std::string("DELETE FROM cards WHERE ") + kUndecidedPracticeCondition);
    return run_counted(db, sql, std::nullopt);
  });
}

}  // namespace korvane
