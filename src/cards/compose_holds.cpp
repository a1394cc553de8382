/*
 * Stores, lists and releases holds in the compose_holds table, with one SQL statement per function
 * run inside with_db. A failed prepare is returned before anything is bound. The set_ms written
 * with a hold is also its version: a caller that listed a hold can pass the same value back to
 * release just that one.
 */
#include "cards/compose_holds.h"

namespace korvane {

Status db_set_compose_hold(DbState& state, const std::string& app, const std::string& contact_key, int64_t set_ms) {
  return with_db(state, [&](Sqlite& db) -> Status {
    auto st = db.prepare("INSERT OR REPLACE INTO compose_holds (app, contact_key, set_ms) VALUES (?1, ?2, ?3)");
    if (!st) return fail(st.error());
    st->bind_all(app, contact_key, set_ms);
    return st->run();
  });
}

Result<std::vector<ComposeHold>> db_list_compose_holds(DbState& state) {
  return with_db(state, [&](Sqlite& db) -> Result<std::vector<ComposeHold>> {
    auto st = db.prepare("SELECT app, contact_key, set_ms FROM compose_holds");
    if (!st) return fail(st.error());
    return step_rows<ComposeHold>(*st, [](const Stmt& r) { return ComposeHold{r.text(0), r.text(1), r.i64(2)}; });
  });
}

Status db_delete_compose_hold(DbState& state, const std::string& app, const std::string& contact_key) {
  return with_db(state, [&](Sqlite& db) -> Status {
    auto st = db.prepare("DELETE FROM compose_holds WHERE app = ?1 AND contact_key = ?2");
    if (!st) return fail(st.error());
    st->bind_all(app, contact_key);
    return st->run();
  });
}

// A hold listed with set_ms 100 and set again at 200 no longer matches a delete for 100. The time
// test sits in the DELETE itself, so no gap opens between checking and removing.
Status db_delete_compose_hold_at(DbState& state, const std::string& app, const std::string& contact_key,
                                 int64_t set_ms) {
  return with_db(state, [&](Sqlite& db) -> Status {
    auto st = db.prepare("DELETE FROM compose_holds WHERE app = ?1 AND contact_key = ?2 AND set_ms = ?3");
    if (!st) return fail(st.error());
    st->bind_all(app, contact_key, set_ms);
    return st->run();
  });
}

}  // namespace korvane
