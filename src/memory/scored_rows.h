// The score-and-keep step of the playbook, correction, turn and file-chunk
// searches, over the in-memory mirror: rows at or above the minimum score,
// best first, ties by newer time when asked, then in the store's read order.
#pragma once
#include <cstdint>
#include <functional>
#include <vector>

#include "app/app_error.h"
#include "common/json.h"
#include "memory/cosine.h"
#include "memory/vector_index.h"
#include "store/db_state.h"

namespace korvane {

struct ScoredRow {
  int64_t rowid = 0;
  float score = 0;
};

struct ScoreRule {
  float min_score = 0;
  uint32_t top_k = 0;
  bool newer_first = false;  // equal scores: larger time first
  std::function<bool(const VecMeta&)> admit;  // null admits every row
};

// The connection's mirror with table t brought in step under the store lock
// ("db not initialized" when closed); its scans run without that lock.
Result<VectorIndex*> synced_mirror(DbState& s, VecTable t);

// Brings the mirror in step, then scores without the store lock.
Result<std::vector<ScoredRow>> keep_scored_rows(DbState& s, VecTable t, const Blob& query, const ScoreRule& rule);

// The reply rows of kept rows, read back by rowid under the store lock (a row
// deleted since the scan is left out), made by row(stmt, score).
Result<Json> read_kept_rows(DbState& s, const std::string& select_by_rowid, const std::vector<ScoredRow>& kept,
                            const std::function<Json(const Stmt&, float score)>& row);

}  // namespace korvane
