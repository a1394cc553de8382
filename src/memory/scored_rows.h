// The score-and-keep step of the playbook, correction, turn and file-chunk
// searches, over the in-memory mirror: rows at or above the minimum score,
// best first, ties by newer time when asked, then in the store's read order.
#pragma once
#include <cstdint>
#include <functional>
#include <string>

#include "common/json.h"
#include "kernel/app_error.h"
#include "memory/cosine.h"
#include "memory/vector_index.h"
#include "store/db_state.h"

namespace korvane {

struct ScoreRule {
  float min_score = 0;
  uint32_t top_k = 0;
  bool newer_first = false;  // equal scores: larger time first
  std::function<bool(const VecMeta&)> admit;  // null admits every row
};

// One search under one hold of the store lock ("db not initialized" when
// closed): brings the table's mirror in step, keeps and orders rows by the
// rule, reads each kept row's reply fields by rowid (select_by_rowid binds
// ?1), made by row(stmt, score), and then runs after(db, rows), if given.
// Holding the lock throughout, a search sees all or none of any write, and
// a row's score always belongs to the row whose fields it replies.
Result<Json> search_scored_rows(DbState& s, VecTable t, const Blob& query, const ScoreRule& rule,
                                const std::string& select_by_rowid,
                                const std::function<Json(const Stmt&, float score)>& row,
                                const std::function<void(Sqlite&, const Json&)>& after = nullptr);

}  // namespace korvane
