// File and record chunks: the search over their embeddings.
#pragma once
#include <cstdint>
#include <optional>

#include "common/json.h"
#include "kernel/app_error.h"
#include "memory/cosine.h"
#include "store/db_state.h"

namespace korvane {

Result<Json> db_search_file_chunks(DbState& s, const Blob& query, const std::optional<uint32_t>& top_k,
                                   const std::optional<float>& min_score);

}  // namespace korvane
