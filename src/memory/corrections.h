// Corrections: how the operator changed a proposed text before it went out,
// kept to the newest 500 and found by the embedding of the draft.
#pragma once
#include <cstdint>
#include <optional>
#include <string>

#include "common/json.h"
#include "kernel/app_error.h"
#include "memory/cosine.h"
#include "store/db_state.h"

namespace korvane {

struct CorrectionInput {
  std::string lane;
  std::string capability;
  std::optional<std::string> card_id;
  std::optional<std::string> conversation_id;
  std::string draft_text;
  std::string final_text;
  int64_t ts = 0;
};
bool read_record(const Json& v, CorrectionInput& out, std::string& err);

Result<bool> db_record_correction(DbState& s, const CorrectionInput& c);
Result<Json> db_list_corrections(DbState& s, int64_t limit);
Result<Json> db_search_corrections(DbState& s, const Blob& query, uint32_t top_k, float min_score,
                                   const std::optional<std::string>& lane);

}  // namespace korvane
