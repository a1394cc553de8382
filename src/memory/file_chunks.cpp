#include "memory/file_chunks.h"

#include "memory/scored_rows.h"

namespace korvane {

Result<Json> db_search_file_chunks(DbState& s, const Blob& query, const std::optional<uint32_t>& top_k,
                                   const std::optional<float>& min_score) {
  if (query.empty()) return Json::array();
  ScoreRule rule{min_score.value_or(0.3f), top_k.value_or(8), false, nullptr};
  auto kept = keep_scored_rows(s, VecTable::Chunks, query, rule);
  if (!kept) return fail(kept.error());
  return with_db(s, [&](Sqlite& db) -> Result<Json> {
    Json out = Json::array();
    for (auto& k : *kept) {
      auto st = db.prepare("SELECT id, file_path, file_name, chunk_index, content FROM file_chunks WHERE rowid = ?1");
      if (!st) return fail(st.error());
      st->bind(1, k.rowid);
      auto more = st->step();
      if (!more) return fail(more.error());
      if (!*more) continue;
      out.push_back(Json{{"id", st->text(0)}, {"file_path", st->text(1)}, {"file_name", st->text(2)},
                         {"chunk_index", st->i64(3)}, {"content", st->text(4)}, {"score", json_f32(k.score)}});
    }
    return out;
  });
}

}  // namespace korvane
