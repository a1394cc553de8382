// Long-term facts and episodes: save with supersession, list, delete, the
// similarity search with its bonuses and de-duplication, and retention.
#pragma once
#include <cstdint>
#include <optional>
#include <string>

#include "common/json.h"
#include "kernel/app_error.h"
#include "memory/cosine.h"
#include "store/db_state.h"
#include "store/sqlite.h"

namespace korvane {

struct LongTermFactInput {
  std::string id;
  std::string content;
  std::optional<Blob> embedding;
  std::string kind;
  std::optional<std::string> topic_tags;
  std::string source;
  int64_t ts = 0;
  std::optional<int64_t> importance;
};
bool read_record(const Json& v, LongTermFactInput& out, std::string& err);

// 2 for "card_approved", 3 for "user_saved", 1 for any other source.
int64_t long_term_tier(const std::string& source);

Status db_save_long_term_fact(DbState& s, const LongTermFactInput& fact);
// The save with its supersession candidates read through the store (reference).
Status db_save_long_term_fact_plain(DbState& s, const LongTermFactInput& fact);
Result<Json> db_list_long_term_facts(DbState& s, const std::optional<int64_t>& limit);
Status db_delete_long_term_fact(DbState& s, const std::string& id);

// The cosine at and above which a near-duplicate supersedes another.
inline constexpr float kLongTermSupersedeMin = 0.8f;
// Marks each of older as superseded by id, now.
Status long_term_mark_superseded(Sqlite& db, const std::string& id, const std::vector<std::string>& older);

// Marks older current entries of the same kind (episodes: same tags), tier
// not above this one's, at cosine >= 0.8 as superseded by id. The caller holds
// the connection and decides on the transaction.
Status long_term_supersede(Sqlite& db, const std::string& id, const Blob& blob, const std::string& kind,
                           const std::optional<std::string>& tags, int64_t created_ms, int64_t tier);
// With backward, also the other direction (the re-embedding sweep's): the
// first newer near-duplicate (in the store's order) of an equal or higher tier
// supersedes this fact. Older and newer candidates are disjoint, so one scan
// of the vector mirror serves both.
Status long_term_supersede_scan(Sqlite& db, const std::string& id, const Blob& blob, const std::string& kind,
                                const std::optional<std::string>& tags, int64_t created_ms, int64_t tier,
                                bool backward);
// The same step reading its candidates through the store (the reference the
// mirror is checked against).
Status long_term_supersede_plain(Sqlite& db, const std::string& id, const Blob& blob, const std::string& kind,
                                 const std::optional<std::string>& tags, int64_t created_ms, int64_t tier);

Result<Json> db_search_long_term_facts(DbState& s, const Blob& query, const std::optional<uint32_t>& top_k,
                                       const std::optional<float>& min_score, const std::optional<std::string>& kind);
// The search read row by row through the store under its lock (the reference
// path: same hits, scores and order).
Result<Json> db_search_long_term_facts_plain(DbState& s, const Blob& query, const std::optional<uint32_t>& top_k,
                                             const std::optional<float>& min_score,
                                             const std::optional<std::string>& kind);

Result<Json> db_run_memory_retention(DbState& s);

}  // namespace korvane
