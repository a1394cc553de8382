/*
 * Ranks rows from the in-memory index alone and runs the caller's select only for those that
 * survive the cut, at most top_k times. Filtering happens inside the scan callback; sorting,
 * cutting and reading work on copies after the scan returns.
 */
#include "memory/scored_rows.h"

#include <algorithm>
#include <vector>

namespace korvane {

Result<Json> search_scored_rows(DbState& s, VecTable t, const Blob& query, const ScoreRule& rule,
                                const std::string& select_by_rowid,
                                const std::function<Json(const Stmt&, float score)>& row,
                                const std::function<void(Sqlite&, const Json&)>& after) {
  return with_db(s, [&](Sqlite& db) -> Result<Json> {
    VectorIndex& index = vector_index_for(db);
    if (auto r = index.sync(db, t); !r) return fail(r.error());
    struct Kept {
      int64_t rowid;
      int64_t time;
      float score;
    };
    std::vector<Kept> kept;
    index.scan(t, query, [&](const VecScan& v) {
      for (size_t i = 0; i < v.size(); ++i) {
        // The scan leaves -1 for rows whose vector length differs from the query's, so a minimum
        // above -1 drops them.
        if (v.score(i) < rule.min_score) continue;
        const VecMeta& m = v.meta(i);
        if (rule.admit && !rule.admit(m)) continue;
        kept.push_back({m.rowid, m.time, v.score(i)});
      }
    });
    // The store reads these tables in rowid order; ties keep that order by rowid.
    std::sort(kept.begin(), kept.end(), [&](const Kept& a, const Kept& b) {
      if (a.score != b.score) return a.score > b.score;
      if (rule.newer_first && a.time != b.time) return a.time > b.time;
      return a.rowid < b.rowid;
    });
    // Cutting after the sort keeps the best rows; a top_k of 0 keeps none.
    if (kept.size() > rule.top_k) kept.resize(rule.top_k);
    Json out = Json::array();
    for (const auto& k : kept) {
      auto st = db.prepare(select_by_rowid);
      if (!st) return fail(st.error());
      st->bind(1, k.rowid);
      auto more = st->step();
      if (!more) return fail(more.error());
      // A rowid the select does not find is skipped, so the reply can be shorter than kept.
      if (*more) out.push_back(row(*st, k.score));
    }
    if (after) after(db, out);
    return out;
  });
}

}  // namespace korvane
