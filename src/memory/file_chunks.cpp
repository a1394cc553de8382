/*
 * Scores the stored chunks against a query vector and returns the best ones with their file,
 * position, text and score; an empty query gives an empty array without using the database.
 */
#include "memory/file_chunks.h"

#include "memory/scored_rows.h"

namespace korvane {

Result<Json> db_search_file_chunks(DbState& s, const Blob& query, const std::optional<uint32_t>& top_k,
                                   const std::optional<float>& min_score) {
  if (query.empty()) return Json::array();
  // Defaults apply only to absent values, so an explicit top_k of 0 is passed on as 0.
  ScoreRule rule{min_score.value_or(0.3f), top_k.value_or(8), false, nullptr};
  return search_scored_rows(s, VecTable::Chunks, query, rule,
                            "SELECT id, file_path, file_name, chunk_index, content FROM file_chunks WHERE rowid = ?1",
                            [](const Stmt& st, float score) {
                          return Json{{"id", st.text(0)},         {"file_path", st.text(1)},
                                      {"file_name", st.text(2)},  {"chunk_index", st.i64(3)},
                                      {"content", st.text(4)},    {"score", json_f32(score)}};
                        });
}

}  // namespace korvane
