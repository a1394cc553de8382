/*
 * Reads card_decisions for two uses: counting outcomes per capability, and copying a card's latest
 * verdict onto an episode in long_term_facts. Both split approvals by the edited flag, so an
 * approval after changes stays apart from one taken as it was.
 */
#include "cards/decision_stats.h"

namespace korvane {

void to_json(Json& j, const AcceptedRateRow& r) {
  j = Json::object();
  j["capability"] = r.capability;
  j["decided"] = r.decided;
  j["approved"] = r.approved;
  j["approved_unedited"] = r.approved_unedited;
  j["practice"] = r.practice;
}

// Four decisions, three of them approved and one of those edited, give decided 4, approved 3 and
// approved_unedited 2. Groups exist only where a row matched, so the sums are never NULL.
// Capability and practice break ties, which keeps the order stable.
Result<std::vector<AcceptedRateRow>> db_accepted_rate(DbState& s, int64_t since_ms) {
  return with_db(s, [&](Sqlite& db) -> Result<std::vector<AcceptedRateRow>> {
    auto st = db.prepare(
        "SELECT d.capability, d.practice, COUNT(*), SUM(CASE WHEN d.decision = 'approved' THEN 1 ELSE 0 END), "
        "SUM(CASE WHEN d.decision = 'approved' AND d.edited = 0 THEN 1 ELSE 0 END) FROM card_decisions d WHERE d.ts >= "
        "?1 GROUP BY d.capability, d.practice ORDER BY COUNT(*) DESC, d.capability ASC, d.practice ASC");
    if (!st) return fail(st.error());
    st->bind_all(since_ms);
    return step_rows<AcceptedRateRow>(*st, [](const Stmt& row) {
      AcceptedRateRow r;
      r.capability = row.text(0);
      r.practice = row.i64(1) != 0;
      r.decided = row.i64(2);
      r.approved = row.i64(3);
      r.approved_unedited = row.i64(4);
      return r;
    });
  });
}

Result<bool> db_annotate_episode(DbState& s, const std::string& episode_id, const std::string& card_id) {
  return with_db(s, [&](Sqlite& db) -> Result<bool> {
    std::string outcome;
    {
      // The highest id is the latest decision; ts plays no part.
      auto st = db.prepare("SELECT decision, edited FROM card_decisions WHERE card_id = ?1 ORDER BY id DESC LIMIT 1");
      if (!st) return fail(st.error());
      st->bind_all(card_id);
      auto row = st->step();
      if (!row) return fail(row.error());
      // A card without a decision is a normal false, and the episode stays as it was.
      if (!*row) return false;
      if (st->text(0) == "rejected") {
        outcome = "rejected";
      } else {
        outcome = st->i64(1) != 0 ? "edited" : "accepted";
      }
    }
    auto up = db.prepare("UPDATE long_term_facts SET outcome = ?1 WHERE id = ?2 AND kind = 'episode'");
    if (!up) return fail(up.error());
    up->bind_all(outcome, episode_id);
    if (auto r = up->run(); !r) return fail(r.error());
    // The count is that of the UPDATE just run, so no other write may come between. Writing the
    // same outcome again still counts as a change.
    return db.changes() > 0;
  });
}

}  // namespace korvane
