// The score-and-keep step of the playbook, correction, turn and file-chunk
// searches, over the in-memory mirror: rows at or above the minimum score,
// best first, ties by newer time when asked, then in the store's read order.
#pragma once
#include <cstdint>
#include <functional>
#include <vector>

#include "app/app_error.h"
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

// Brings the mirror in step under the store lock ("db not initialized" when
// closed), then scores without it.
Result<std::vector<ScoredRow>> keep_scored_rows(DbState& s, VecTable t, const Blob& query, const ScoreRule& rule);

}  // namespace korvane
