#include "memory/scored_rows.h"

#include <algorithm>

namespace korvane {

Result<VectorIndex*> synced_mirror(DbState& s, VecTable t) {
  VectorIndex* index = nullptr;
  if (auto r = with_db(s, [&](Sqlite& db) -> Status {
        index = &vector_index_for(db);
        return index->sync(db, t);
      });
      !r)
    return fail(r.error());
  return index;
}

Result<std::vector<ScoredRow>> keep_scored_rows(DbState& s, VecTable t, const Blob& query, const ScoreRule& rule) {
  auto index = synced_mirror(s, t);
  if (!index) return fail(index.error());
  std::vector<ScoredRow> out;
  (*index)->scan(t, query, [&](const VecScan& v) {
    struct Kept {
      int64_t rowid;
      int64_t time;
      float score;
    };
    std::vector<Kept> kept;
    for (size_t i = 0; i < v.size(); ++i) {
      if (v.score(i) < rule.min_score) continue;
      const VecMeta& m = v.meta(i);
      if (rule.admit && !rule.admit(m)) continue;
      kept.push_back({m.rowid, m.time, v.score(i)});
    }
    // The store reads these tables in rowid order; ties keep that order by rowid.
    std::sort(kept.begin(), kept.end(), [&](const Kept& a, const Kept& b) {
      if (a.score != b.score) return a.score > b.score;
      if (rule.newer_first && a.time != b.time) return a.time > b.time;
      return a.rowid < b.rowid;
    });
    if (kept.size() > rule.top_k) kept.resize(rule.top_k);
    for (auto& k : kept) out.push_back({k.rowid, k.score});
  });
  return out;
}

Result<Json> read_kept_rows(DbState& s, const std::string& select_by_rowid, const std::vector<ScoredRow>& kept,
                            const std::function<Json(const Stmt&, float score)>& row) {
  return with_db(s, [&](Sqlite& db) -> Result<Json> {
    Json out = Json::array();
    for (const auto& k : kept) {
      auto st = db.prepare(select_by_rowid);
      if (!st) return fail(st.error());
      st->bind(1, k.rowid);
      auto more = st->step();
      if (!more) return fail(more.error());
      if (*more) out.push_back(row(*st, k.score));
    }
    return out;
  });
}

}  // namespace korvane
